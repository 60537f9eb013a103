/*
 * Implements a scripted SMTP server that runs on its own thread with blocking I/O. The constructor
 * binds port 0 on the given address and loads the certificate into a server TLS context. start()
 * runs serve(), which accepts up to connections_ clients one after another and hands each one to
 * serveOne. serveOne reads CR LF lines through the conn helper and records them under mu_. For
 * each line it picks a default reply by verb, which a queued script entry can replace, and it
 * switches to TLS in implicit mode or after a 220 reply to STARTTLS. The accessors copy the
 * recorded state under mu_, so they can be called while the thread runs or after join().
 */
#include "fake_upstream.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include <unistd.h>

namespace smtptest {

using tcp = asio::ip::tcp;

TestCert makeCert(const std::string& san) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero: 2 selects X.509 v3, which carries the subjectAltName
    // extension added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fake.test"), -1, -1, 0);
    // Issuer equals subject and the signature below uses the certificate's own key, so the
    // certificate is self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    X509_sign(x, pkey, EVP_sha256());

    // Copies a memory BIO's contents into a string and frees the BIO, so each BIO must go through
    // this exactly once.
    auto toString = [](BIO* b) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        std::string s(p, n);
        BIO_free(b);
        return s;
    };
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    BIO* kb = BIO_new(BIO_s_mem());
    // No cipher and no passphrase, so the key PEM is unencrypted.
    PEM_write_bio_PrivateKey(kb, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    TestCert out{toString(cb), toString(kb)};
    X509_free(x);
    EVP_PKEY_free(pkey);
    return out;
}

// The process id keeps concurrent test processes apart. E.g. with TMPDIR unset, pid 4242 and name
// "ca.pem", the path is /tmp/qp-smtp-test-4242-ca.pem. A second call with the same name replaces
// the file.
std::string writeTempFile(const std::string& name, const std::string& text) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/qp-smtp-test-" +
                       std::to_string(::getpid()) + "-" + name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

FakeUpstream::FakeUpstream(Mode mode, std::string bindAddr, int connections, TestCert cert)
    : mode_(mode),
      connections_(connections),
      acceptor_(ctx_, tcp::endpoint(asio::ip::make_address(bindAddr), 0)),
      tlsCtx_(asio::ssl::context::tls_server) {
    // The kernel chose the port for endpoint port 0; port_ keeps it for clients.
    port_ = acceptor_.local_endpoint().port();
    tlsCtx_.use_certificate_chain(asio::buffer(cert.certPem));
    tlsCtx_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
}

FakeUpstream::~FakeUpstream() {
    if (thread_.joinable()) {
        // A client that never connected leaves the thread in accept: wake it.
        for (int i = accepted_; i < connections_; ++i) {
            asio::io_context c;
            tcp::socket s(c);
            asio::error_code ec;
            // Each throwaway socket closes as its iteration ends, so serveOne sends the greeting,
            // fails its first read and returns. That lets serve() count up to connections_ and
            // end.
            s.connect(acceptor_.local_endpoint(), ec);
        }
        thread_.join();
    }
}

// greeting and ext are read without the lock, so set them and script before calling this.
void FakeUpstream::start() { thread_ = std::thread([this] { serve(); }); }

void FakeUpstream::join() {
    if (thread_.joinable()) thread_.join();
}

std::vector<bool> FakeUpstream::resumed() {
    std::lock_guard l(mu_);
    return resumed_;
}

std::vector<std::string> FakeUpstream::serverNames() {
    std::lock_guard l(mu_);
    return serverNames_;
}

std::vector<std::string> FakeUpstream::lines() {
    std::lock_guard l(mu_);
    return lines_;
}

std::string FakeUpstream::data() {
    std::lock_guard l(mu_);
    return data_;
}

// Connections are served strictly in turn: the next accept waits until serveOne returns. An accept
// error ends the thread early.
void FakeUpstream::serve() {
    for (int i = 0; i < connections_; ++i) {
        asio::error_code ec;
        tcp::socket s = acceptor_.accept(ec);
        if (ec) return;
        // Atomic because the destructor reads it from another thread to know how many waiting
        // accepts remain.
        ++accepted_;
        serveOne(std::move(s));
    }
}

namespace {

// Blocking line I/O over the plain socket or the TLS stream on top of it.
struct conn {
    tcp::socket& sock;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    // Bytes already read but not yet returned, such as pipelined commands.
    std::string buf;
    // Turns false on the first read or write error and stays false.
    bool ok = true;

    size_t readSome(char* p, size_t n) {
        asio::error_code ec;
        size_t got = tls ? tls->read_some(asio::buffer(p, n), ec) : sock.read_some(asio::buffer(p, n), ec);
        if (ec) ok = false;
        return got;
    }
    // Returns the text before the first CR LF and leaves the rest in buf, so a bare LF does not
    // end a line. Returns nullopt once a read fails, including at end of stream.
    std::optional<std::string> readLine() {
        while (true) {
            size_t nl = buf.find("\r\n");
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 2);
                return l;
            }
            char tmp[4096];
            size_t n = readSome(tmp, sizeof tmp);
            if (!ok) return std::nullopt;
            buf.append(tmp, n);
        }
    }
    // The raw data up to and with the end marker.
    std::optional<std::string> readData() {
        while (true) {
            // With buf "Hi\r\n.\r\nQUIT\r\n", end is 2 and d is the first 7 bytes. "QUIT\r\n"
            // stays in buf for readLine.
            size_t end = buf.find("\r\n.\r\n");
            if (end != std::string::npos) {
                std::string d = buf.substr(0, end + 5);
                buf.erase(0, end + 5);
                return d;
            }
            char tmp[4096];
            size_t n = readSome(tmp, sizeof tmp);
            if (!ok) return std::nullopt;
            buf.append(tmp, n);
        }
    }
    void write(const std::string& s) {
        asio::error_code ec;
        if (tls)
            asio::write(*tls, asio::buffer(s), ec);
        else
            asio::write(sock, asio::buffer(s), ec);
        if (ec) ok = false;
    }
    bool handshake(asio::ssl::context& ctx) {
        // The TLS stream wraps the same socket by reference, and from here on every read and write
        // goes through it.
        tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock, ctx);
        asio::error_code ec;
        tls->handshake(asio::ssl::stream_base::server, ec);
        return !ec;
    }
};

// Takes the text up to the first space, without case folding. Any word that starts with MAIL or
// RCPT collapses, so "RCPT TO:<b>" gives "RCPT".
std::string verbOf(const std::string& line) {
    std::string v = line.substr(0, line.find(' '));
    if (v.rfind("MAIL", 0) == 0) return "MAIL";
    if (v.rfind("RCPT", 0) == 0) return "RCPT";
    return v;
}

}  // namespace

void FakeUpstream::serveOne(tcp::socket sock) {
    conn c{sock, nullptr, {}};
    // Pops the front entry of the verb's queue, so each scripted reply is used once. A missing or
    // emptied queue yields dflt.
    auto next = [&](const std::string& verb, std::string dflt) {
        std::lock_guard l(mu_);
        auto it = script.find(verb);
        if (it == script.end() || it->second.empty()) return dflt;
        std::string r = it->second.front();
        it->second.pop_front();
        return r;
    };
    // Sends a reply; false when the script ends the conversation here.
    auto answer = [&](const std::string& r) {
        if (r == kClose) return false;
        // E.g. "421 bye\r\n<close>" writes "421 bye\r\n" and then ends the conversation.
        if (r.size() > std::strlen(kClose) && r.ends_with(kClose)) {
            c.write(r.substr(0, r.size() - std::strlen(kClose)));  // answer, then hang up
            return false;
        }
        if (r == kHang) {
            // Swallows lines until the client closes or a read fails, without writing anything.
            while (c.readLine()) {
            }
            return false;
        }
        c.write(r);
        return c.ok;
    };
    auto handshake = [&] {
        if (!c.handshake(tlsCtx_)) return false;
        std::lock_guard l(mu_);
        resumed_.push_back(SSL_session_reused(c.tls->native_handle()) == 1);
        // No server name is recorded as "" when the client sent none.
        const char* sni = SSL_get_servername(c.tls->native_handle(), TLSEXT_NAMETYPE_host_name);
        serverNames_.push_back(sni ? sni : "");
        return true;
    };
    // In implicit mode the handshake comes before the greeting, and a failed one ends the
    // connection silently.
    if (mode_ == Implicit && !handshake()) return;
    if (!answer(next("greeting", greeting))) return;
    int authLines = 0;  // lines still due inside an AUTH LOGIN exchange
    while (auto line = c.readLine()) {
        {
            std::lock_guard l(mu_);
            lines_.push_back(*line);
        }
        // Inside an AUTH LOGIN exchange the answers are not parsed as commands. The empty verb
        // selects both the default below and the "" script queue.
        std::string verb = authLines > 0 ? "" : verbOf(*line);
        std::string dflt = "250 2.0.0 Ok\r\n";
        if (verb == "EHLO") {
            dflt = "250-fake.test\r\n";
            for (size_t i = 0; i < ext.size(); ++i)
                dflt += (i + 1 < ext.size() ? "250-" : "250 ") + ext[i] + "\r\n";
            if (ext.empty()) dflt = "250 fake.test\r\n";
        } else if (verb == "STARTTLS") {
            dflt = "220 2.0.0 Ready to start TLS\r\n";
        } else if (verb == "AUTH") {
            if (*line == "AUTH LOGIN") {
                dflt = "334 VXNlcm5hbWU6\r\n";
                // Counts the username and password lines that are still due.
                authLines = 2;
            } else if (line->rfind("AUTH PLAIN ", 0) == 0) {
                dflt = "235 2.7.0 Authentication successful\r\n";
            } else {
                dflt = "504 5.5.4 Unrecognized authentication type\r\n";
            }
        } else if (verb.empty()) {
            // The first answer leaves 1 and gets the second prompt; the second leaves 0 and gets
            // success.
            --authLines;
            dflt = authLines > 0 ? "334 UGFzc3dvcmQ6\r\n" : "235 2.7.0 Authentication successful\r\n";
        } else if (verb == "*") {
            // Reached when '*' comes while authLines is 0, e.g. after a scripted 334 to a
            // mechanism other than LOGIN.
            dflt = "501 5.7.0 Authentication aborted\r\n";
        } else if (verb == "DATA") {
            dflt = "354 End data with <CR><LF>.<CR><LF>\r\n";
        } else if (verb == "QUIT") {
            dflt = "221 2.0.0 Bye\r\n";
        }
        std::string r = next(verb, dflt);
        // A reply other than 334 ends the exchange, so the next line is parsed as a command again.
        if (verb.empty() && r.rfind("334", 0) != 0) authLines = 0;
        if (verb == "AUTH" && r.rfind("334", 0) != 0) authLines = 0;
        if (!answer(r)) return;
        if (verb == "STARTTLS" && r.rfind("220", 0) == 0) {
            // Plaintext bytes pipelined after STARTTLS are dropped, so they are never taken as
            // commands inside TLS.
            c.buf.clear();
            if (!handshake()) return;
        }
        if (verb == "DATA" && r.rfind("354", 0) == 0) {
            auto d = c.readData();
            if (!d) return;
            {
                std::lock_guard l(mu_);
                // Appends rather than replaces, so the data of several messages is stored back to
                // back.
                data_ += *d;
            }
            if (!answer(next(".", "250 2.0.0 Ok: queued as 12345\r\n"))) return;
        }
        // A scripted reply other than 221 to QUIT keeps the conversation going.
        if (verb == "QUIT" && r.rfind("221", 0) == 0) return;
    }
}

}  // namespace smtptest
