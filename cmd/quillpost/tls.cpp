// The TLS settings offered to inbound clients on STARTTLS: TLS 1.2 and newer, the two
// key exchange groups P-256 and X25519 only, forward-secret AEAD suites for TLS 1.2 in
// the server's order of preference, and no client certificate.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "app.h"

namespace quillpost::app {

namespace {

constexpr const char* kGroups = "P-256:X25519";
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The reason of the oldest queued OpenSSL error (the root cause, e.g. "no start line"
// or "key values mismatch") with the part of the library that raised it; empties the
// queue.
std::string opensslReason() {
    unsigned long first = ERR_get_error();
    while (ERR_get_error() != 0) {
    }
    if (first == 0) return "unknown error";
    const char* r = ERR_reason_error_string(first);
    const char* lib = ERR_lib_error_string(first);
    std::string out = r ? r : fmt::format("error {:#x}", first);
    if (lib) out += fmt::format(" ({})", lib);  // "unsupported" alone names no culprit
    return out;
}

// The library reports a missing file as a bare "system lib"; say which file and why.
Status checkReadable(const std::string& path) {
    // A NUL byte (a \u0000 escape in the file) cannot be part of a file name; the
    // library would quietly load the file named by the part before it.
    if (path.find('\0') != std::string::npos)
        return Fail(fmt::format("open {}: {}", path, ErrnoText(EINVAL)));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
    ::close(fd);
    return {};
}

// Whether a PEM file holds an encrypted key (PKCS#8 or the older Proc-Type form).
bool pemIsEncrypted(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    for (int i = 0; i < 64 && std::getline(in, line); ++i)
        if (line.find("ENCRYPTED") != std::string::npos) return true;
    return false;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> newServerTLSConfig(const std::string& certPath,
                                                               const std::string& keyPath) {
    if (auto st = checkReadable(certPath); !st) return std::unexpected(st.error());
    if (auto st = checkReadable(keyPath); !st) return std::unexpected(st.error());

    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    ERR_clear_error();
    // A daemon has no one to type a passphrase: an encrypted key fails to load at once
    // instead of OpenSSL prompting on the terminal (or reading standard input).
    SSL_CTX_set_default_passwd_cb(c, [](char*, int, int, void*) { return 0; });
    if (SSL_CTX_use_certificate_chain_file(c, certPath.c_str()) != 1)
        return Fail(fmt::format("{}: {}", certPath, opensslReason()));
    X509* leaf = SSL_CTX_get0_certificate(c);
    if (SSL_CTX_use_PrivateKey_file(c, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::string why = opensslReason();
        if (pemIsEncrypted(keyPath))
            why = "the key is protected by a passphrase, which a service cannot type; "
                  "store it unencrypted (openssl pkey -in KEY -out NEWKEY): " + why;
        return Fail(fmt::format("{}: {}", keyPath, why));
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        // A key of another type than the certificate's lands in a slot of its own, and
        // the library then complains that no certificate is assigned; compare the two
        // directly so that the message says what is wrong.
        ERR_clear_error();
        if (leaf) (void)X509_check_private_key(leaf, SSL_CTX_get0_privatekey(c));
        return Fail(fmt::format("{}: {}", keyPath, opensslReason()));
    }

    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, 0) != 1 || SSL_CTX_set1_groups_list(c, kGroups) != 1 ||
        SSL_CTX_set_cipher_list(c, kTLS12Ciphers) != 1)
        return Fail("TLS settings: " + opensslReason());
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

}  // namespace quillpost::app
