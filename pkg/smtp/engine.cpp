#include "engine.h"
#include "datastream.h"
#include "netio/send.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <array>
#include <charconv>
#include <cstring>


namespace quillpost::smtp {

namespace {

namespace exp = asio::experimental;
using tcp = asio::ip::tcp;

// Reply lines are short by rule (512 bytes); this bound only stops a hostile or
// broken server from growing our memory without end.
constexpr size_t kMaxLine = 8 * 1024;
constexpr size_t kMaxReply = 64 * 1024;
constexpr size_t kReadChunk = 4 * 1024;
// Message data goes out in blocks of this size: fewer, larger writes.
constexpr size_t kDataBuffer = 64 * 1024;
// Stretches of message data at least this long that need no change skip the buffer.
constexpr size_t kDirectWrite = 8 * 1024;

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 (RFC 4648) with padding, as the AUTH exchange carries it.
std::string base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict decoding: padding required and only at the end; line breaks are skipped.
Result<std::string> base64Decode(std::string_view in) {
    std::string s;
    s.reserve(in.size());
    for (char c : in)
        if (c != '\r' && c != '\n') s += c;
    auto illegal = [](size_t at) {
        return Fail(fmt::format("illegal base64 data at input byte {}", at));
    };
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (size_t g = 0; g < s.size(); g += 4) {
        if (g + 4 > s.size()) {
            // A short last group: name its first bad character, else its end.
            for (size_t k = g; k < s.size(); ++k)
                if (s[k] == '=' || !s[k] || !std::strchr(kB64, s[k])) return illegal(k);
            return illegal(s.size());
        }
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = s[g + k];
            if (c == '=') {
                // "xx==" or "xxx=", and only in the last group.
                if (k < 2 || g + 4 != s.size() || (k == 2 && s[g + 3] != '=')) return illegal(g + k);
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad) return illegal(g + k);
            const char* p = c ? std::strchr(kB64, c) : nullptr;
            if (!p) return illegal(g + k);
            v = (v << 6) | uint32_t(p - kB64);
        }
        out += char(v >> 16);
        if (pad < 2) out += char((v >> 8) & 0xff);
        if (pad < 1) out += char(v & 0xff);
    }
    return out;
}

std::string codeError(int code, std::string_view msg) { return fmt::format("{:03d} {}", code, msg); }

// Every network wait runs under the session's watchdog: a passed deadline cancels it.
template <class Stream>
asio::awaitable<std::tuple<bool, asio::error_code, size_t>> readSomeOn(Stream& s,
                                                                        asio::mutable_buffer b,
                                                                        netio::Watchdog& wd) {
    auto [ec, n] = co_await s.async_read_some(b, wd.bind(exp::as_tuple(asio::use_awaitable)));
    co_return std::tuple{ec == asio::error::operation_aborted && wd.expired(), ec, n};
}

template <class Stream>
asio::awaitable<std::tuple<bool, asio::error_code, size_t>> writeAllOn(Stream& s,
                                                                        asio::const_buffer b,
                                                                        netio::Watchdog& wd) {
    auto [ec, n] = co_await asio::async_write(s, b, wd.bind(exp::as_tuple(asio::use_awaitable)));
    co_return std::tuple{ec == asio::error::operation_aborted && wd.expired(), ec, n};
}

bool hasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string trimSpace(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> splitSpaces(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t sp = s.find(' ', start);
        if (sp == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, sp - start));
        start = sp + 1;
    }
}

// Splits "host:port" at its last colon. An IPv6 host must come in brackets to be
// told apart from its port; without them the text is refused, not guessed at.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
    auto bad = [&](std::string_view why) {
        return Fail(fmt::format("dial tcp {}: address {}: {}", hp, hp, why));
    };
    if (hp.empty()) return Fail("dial tcp: missing address");
    size_t i = hp.rfind(':');
    if (i == std::string_view::npos) return bad("missing port in address");
    std::string host;
    if (hp.front() == '[') {
        size_t j = hp.find(']');
        if (j == std::string_view::npos) return bad("missing ']' in address");
        if (j + 1 != i) return bad("unexpected text after ']' in address");
        host = std::string(hp.substr(1, j - 1));
    } else {
        host = std::string(hp.substr(0, i));
        if (host.find(':') != std::string::npos) return bad("too many colons in address");
    }
    if (host.find_first_of("[]") != std::string::npos) return bad("unexpected bracket in address");
    std::string port(hp.substr(i + 1));
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return Fail(fmt::format("dial tcp {}: invalid port {}", hp, log::Quote(port)));
    return std::pair{std::move(host), std::move(port)};
}

}  // namespace

session::session(asio::any_io_executor ex, const Timeouts& timeouts)
    : ex_(ex), timeouts_(timeouts), socket_(ex), wd_(ex) {}

session::~session() { close(); }

session::clock::time_point session::after(std::chrono::milliseconds d) const {
    return clock::now() + d;
}

void session::close() {
    asio::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

asio::awaitable<session::ioResult> session::readSome(clock::time_point deadline) {
    ioResult r;
    // A connection that has reported its end (or an error) stays ended: the reactor
    // will not wake a second read on a socket whose end it has already seen, so such a
    // read would otherwise wait out its whole deadline.
    if (readFailed_) {
        r.ec = readFailed_;
        co_return r;
    }
    if (clock::now() >= deadline) {
        r.timedOut = true;
        co_return r;
    }
    std::array<char, kReadChunk> chunk;
    wd_.arm(deadline);
    std::tuple<bool, asio::error_code, size_t> t;
    if (tls_)
        t = co_await readSomeOn(*tls_, asio::buffer(chunk), wd_);
    else
        t = co_await readSomeOn(socket_, asio::buffer(chunk), wd_);
    wd_.disarm();
    std::tie(r.timedOut, r.ec, r.n) = t;
    if (!r.timedOut && !r.ec) rbuf_.append(chunk.data(), r.n);
    if (!r.timedOut && r.ec) readFailed_ = r.ec;
    co_return r;
}

asio::awaitable<session::ioResult> session::writeAll(std::string_view bytes,
                                                      clock::time_point deadline) {
    ioResult r;
    if (clock::now() >= deadline) {
        r.timedOut = true;
        co_return r;
    }
    size_t now = 0;
    if (!tls_) {
        now = netio::SendNow(socket_, asio::buffer(bytes), r.ec);
        r.n = now;
        if (r.ec || now == bytes.size()) co_return r;
        bytes.remove_prefix(now);
    }
    wd_.arm(deadline);
    std::tuple<bool, asio::error_code, size_t> t;
    if (tls_)
        t = co_await writeAllOn(*tls_, asio::buffer(bytes), wd_);
    else
        t = co_await writeAllOn(socket_, asio::buffer(bytes), wd_);
    wd_.disarm();
    std::tie(r.timedOut, r.ec, r.n) = t;
    r.n += now;
    co_return r;
}

std::string session::readError(const ioResult& r) const {
    if (r.timedOut) return "timeout waiting for reply";
    if (r.ec == asio::error::eof || r.ec == asio::ssl::error::stream_truncated)
        return "unexpected EOF";
    return "read: " + SystemText(r.ec);
}

std::string session::writeError(const ioResult& r) const {
    if (r.timedOut) return "write: i/o timeout";
    return "write: " + SystemText(r.ec);
}

asio::awaitable<Status> session::connect(std::string hostport, clock::time_point deadline) {
    auto hp = splitHostPort(hostport);
    if (!hp) co_return std::unexpected(hp.error());
    serverName = hp->first;

    // Address parsing and the resolver take C strings: a host with a NUL byte would be
    // dialled (and verified) as the part before it.
    if (hp->first.find('\0') != std::string::npos)
        co_return Fail(fmt::format("dial tcp: lookup {}: no such host", hp->first));

    std::vector<tcp::endpoint> endpoints;
    asio::error_code litErr;
    const auto literal = asio::ip::make_address(hp->first, litErr);
    unsigned port = 0;
    const auto& ps = hp->second;
    const auto pr = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    if (!litErr && pr.ec == std::errc() && pr.ptr == ps.data() + ps.size() && port <= 65535) {
        // An address needs no lookup, and skipping the resolver's thread saves a round
        // trip through it on every message.
        endpoints.emplace_back(literal, static_cast<asio::ip::port_type>(port));
    } else {
        // The resolver runs on a thread of its own and cannot be cancelled half-way, so
        // the lookup races a timer of its own.
        tcp::resolver resolver(ex_);
        asio::steady_timer timer(ex_, deadline);
        auto [rorder, rec, results, rtec] =
            co_await exp::make_parallel_group(
                resolver.async_resolve(hp->first, hp->second, tcp::resolver::numeric_service,
                                       exp::deferred),
                timer.async_wait(exp::deferred))
                .async_wait(exp::wait_for_one(), asio::use_awaitable);
        (void)rtec;
        if (rorder[0] == 1) co_return Fail(fmt::format("dial tcp {}: i/o timeout", hostport));
        if (rec) co_return Fail(fmt::format("dial tcp: lookup {}: {}", hp->first, SystemText(rec)));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    // Each address in turn until one answers. The socket is opened here rather than by
    // the range connect, which reports a socket that cannot be opened (out of
    // descriptors) as an aborted operation and so hides the cause.
    asio::error_code cec = asio::error::host_not_found;
    const char* step = "connect";
    for (const auto& ep : endpoints) {
        asio::error_code oec;
        if (socket_.is_open()) socket_.close(oec);
        socket_.open(ep.protocol(), oec);
        if (oec) {
            cec = oec;
            step = "socket";
            continue;
        }
        wd_.arm(deadline);
        auto [ec] =
            co_await socket_.async_connect(ep, wd_.bind(exp::as_tuple(asio::use_awaitable)));
        wd_.disarm();
        cec = ec;
        step = "connect";
        if (!ec) break;
        if (ec == asio::error::operation_aborted && wd_.expired()) {
            close();
            co_return Fail(fmt::format("dial tcp {}: i/o timeout", hostport));
        }
    }
    if (cec) {
        close();
        co_return Fail(fmt::format("dial tcp {}: {}: {}", hostport, step, SystemText(cec)));
    }
    // Commands are single small writes that wait for a reply: no point delaying them.
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    co_return Ok();
}

asio::awaitable<Status> session::handshake(std::shared_ptr<asio::ssl::context> ctx,
                                           std::string host, clock::time_point deadline) {
    if (!ctx) co_return Fail("tls: no client settings");
    tlsCtx_ = ctx;
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *ctx);
    SSL* ssl = tls_->native_handle();
    // An IPv6 address comes in brackets (the only form that joins with a port into an
    // address the connect can use); the certificate names it without them.
    std::string address = host;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    asio::error_code ipec;
    (void)asio::ip::make_address(address, ipec);
    if (!ipec) {
        // An address is checked against the certificate's IP entries and is never
        // sent as a server name.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    OfferKeptSession(ssl, host);

    wd_.arm(deadline);
    auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                               wd_.bind(exp::as_tuple(asio::use_awaitable)));
    wd_.disarm();
    if (ec == asio::error::operation_aborted && wd_.expired())
        co_return Fail("tls handshake: i/o timeout");
    if (ec) {
        long v = SSL_get_verify_result(ssl);
        if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) && v != X509_V_OK)
            co_return Fail(fmt::format("tls: failed to verify certificate: {}",
                                       X509_verify_cert_error_string(v)));
        co_return Fail("tls handshake: " + SystemText(ec));
    }
    encrypted = true;
    co_return Ok();
}

asio::awaitable<Result<std::string>> session::readLine(clock::time_point deadline, bool& overlong) {
    std::string kept;  // the start of an over-long line while its rest is read past
    bool cut = false;
    while (true) {
        size_t nl = rbuf_.find('\n');
        if (nl != std::string::npos) {
            // The bound holds however the line arrived: in one read or across several.
            const size_t len = nl > 0 && rbuf_[nl - 1] == '\r' ? nl - 1 : nl;
            if (!cut && len > kMaxLine) {
                kept = rbuf_.substr(0, kMaxLine);
                cut = true;
            }
            std::string line = cut ? std::move(kept) : rbuf_.substr(0, nl);
            rbuf_.erase(0, nl + 1);
            if (cut) {
                overlong = true;
            } else if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            co_return line;
        }
        if (rbuf_.size() > kMaxLine + 1) {  // + 1: room for the CR before a line feed
            if (!cut) kept = rbuf_.substr(0, kMaxLine);
            cut = true;
            rbuf_.clear();
        }
        auto r = co_await readSome(deadline);
        if (r.timedOut || r.ec) co_return Fail(readError(r));
    }
}

// A reply over the bounds is still read to its last line before it fails, so that the
// next command (the HELO after a failed EHLO) gets its own reply, not the rest of this one.
asio::awaitable<Result<Reply>> session::readReply(clock::time_point deadline) {
    bool lineTooLong = false, tooLong = false;
    auto first = co_await readLine(deadline, lineTooLong);
    if (!first) co_return std::unexpected(first.error());
    const std::string& line = *first;
    if (line.size() < 4 || (line[3] != ' ' && line[3] != '-'))
        co_return Fail("short response: " + line);
    if (line.substr(0, 3).find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(line.substr(0, 3)) < 100)
        co_return Fail("invalid response code: " + line);
    Reply reply;
    reply.code = std::stoi(line.substr(0, 3));
    reply.msg = line.substr(4);
    bool more = line[3] == '-';
    const std::string_view code = std::string_view(line).substr(0, 3);
    while (more) {
        auto next = co_await readLine(deadline, lineTooLong);
        if (!next) co_return std::unexpected(next.error());
        const std::string& l = *next;
        // A continuation line that does not carry the reply's code is kept whole, and
        // the reply goes on until a proper last line.
        bool proper = l.size() >= 4 && (l[3] == ' ' || l[3] == '-') && l.compare(0, 3, code) == 0;
        if (proper) more = l[3] == '-';
        if (tooLong) continue;
        reply.msg += '\n';
        reply.msg += proper ? std::string_view(l).substr(4) : std::string_view(l);
        if (reply.msg.size() > kMaxReply) {
            tooLong = true;
            reply.msg.clear();
        }
    }
    if (lineTooLong) co_return Fail("reply line too long");
    if (tooLong) co_return Fail("reply too long");
    co_return reply;
}

asio::awaitable<Status> session::writeLine(std::string line, clock::time_point deadline) {
    line += "\r\n";
    auto r = co_await writeAll(line, deadline);
    if (r.timedOut || r.ec) co_return Fail(writeError(r));
    co_return Ok();
}

asio::awaitable<Result<Reply>> session::cmd(int expect, std::string line,
                                            std::chrono::milliseconds timeout) {
    auto deadline = after(timeout);
    auto w = co_await writeLine(std::move(line), deadline);
    if (!w) co_return std::unexpected(w.error());
    auto r = co_await readReply(deadline);
    if (!r) co_return std::unexpected(r.error());
    bool ok = expect == 0 || (expect < 10 && r->code / 100 == expect) ||
              (expect >= 10 && expect < 100 && r->code / 10 == expect) || r->code == expect;
    if (!ok) co_return Fail(codeError(r->code, r->msg));
    co_return r;
}

asio::awaitable<Status> session::greeting(clock::time_point deadline) {
    auto r = co_await readReply(deadline);
    if (!r) {
        close();
        co_return std::unexpected(r.error());
    }
    if (r->code != 220) {
        close();
        co_return Fail(codeError(r->code, r->msg));
    }
    greetingText = r->msg;
    co_return Ok();
}

asio::awaitable<Status> session::ehlo() {
    auto r = co_await cmd(250, "EHLO localhost", timeouts_.Command);
    if (!r) co_return std::unexpected(r.error());
    std::map<std::string, std::string> table;
    auto lines = std::string_view(r->msg);
    size_t nl = lines.find('\n');
    while (nl != std::string_view::npos) {
        lines.remove_prefix(nl + 1);
        nl = lines.find('\n');
        std::string_view l = lines.substr(0, nl);
        size_t sp = l.find(' ');
        if (sp == std::string_view::npos)
            table[std::string(l)] = "";
        else
            table[std::string(l.substr(0, sp))] = std::string(l.substr(sp + 1));
    }
    if (auto a = table.find("AUTH"); a != table.end()) authMechs = splitSpaces(a->second);
    ext = std::move(table);
    co_return Ok();
}

asio::awaitable<Status> session::helo() {
    auto r = co_await cmd(250, "HELO localhost", timeouts_.Command);
    if (!r) co_return std::unexpected(r.error());
    co_return Ok();
}

asio::awaitable<Status> session::hello() {
    if (!helloResult_) {
        auto e = co_await ehlo();
        if (e) {
            helloResult_ = Ok();
        } else {
            ext.clear();
            helloResult_ = co_await helo();
        }
    }
    co_return *helloResult_;
}

asio::awaitable<Status> session::startTLS(std::shared_ptr<asio::ssl::context> ctx,
                                          std::string host) {
    auto h = co_await hello();
    if (!h) co_return h;
    auto r = co_await cmd(220, "STARTTLS", timeouts_.Command);
    if (!r) co_return std::unexpected(r.error());
    // Anything the server sent before the handshake was not protected: drop it.
    rbuf_.clear();
    auto hs = co_await handshake(std::move(ctx), std::move(host), after(timeouts_.Command));
    if (!hs) co_return hs;
    co_return co_await ehlo();
}

asio::awaitable<Status> session::auth(AuthMechanism& mech) {
    auto h = co_await hello();
    if (!h) co_return h;
    auto start = mech.Start(ServerDescription{serverName, encrypted, authMechs});
    if (!start) {
        (void)co_await quit();
        co_return std::unexpected(start.error());
    }
    std::string line =
        trimSpace(fmt::format("AUTH {} {}", start->Name, base64Encode(start->Initial.value_or(""))));
    auto r = co_await cmd(0, std::move(line), timeouts_.Command);
    while (r) {
        std::optional<Error> err;
        std::string challenge;
        if (r->code == 334) {
            auto d = base64Decode(r->msg);
            if (!d)
                err = d.error();
            else
                challenge = std::move(*d);
        } else if (r->code == 235) {
            challenge = r->msg;
        } else {
            err = Error{codeError(r->code, r->msg)};
        }
        std::optional<std::string> resp;
        if (!err) {
            auto n = mech.Next(challenge, r->code == 334);
            if (!n)
                err = n.error();
            else
                resp = std::move(*n);
        }
        if (err) {
            // Abort the exchange, then leave politely; neither outcome changes the error.
            (void)co_await cmd(0, "*", timeouts_.Command);
            (void)co_await quit();
            co_return std::unexpected(*err);
        }
        if (!resp) break;
        r = co_await cmd(0, base64Encode(*resp), timeouts_.Command);
    }
    if (!r) co_return std::unexpected(r.error());
    co_return Ok();
}

asio::awaitable<Status> session::mail(std::string from) {
    if (hasCRLF(from)) co_return Fail("smtp: A line must not contain CR or LF");
    std::string line = "MAIL FROM:<" + from + ">";
    if (ext.contains("8BITMIME")) line += " BODY=8BITMIME";
    auto r = co_await cmd(250, std::move(line), timeouts_.Command);
    if (!r) co_return std::unexpected(r.error());
    co_return Ok();
}

asio::awaitable<Status> session::rcpt(std::string to) {
    if (hasCRLF(to)) co_return Fail("smtp: A line must not contain CR or LF");
    auto r = co_await cmd(25, "RCPT TO:<" + to + ">", timeouts_.Command);
    if (!r) co_return std::unexpected(r.error());
    co_return Ok();
}

asio::awaitable<Status> session::data() {
    auto r = co_await cmd(354, "DATA", timeouts_.DataInit);
    if (!r) co_return std::unexpected(r.error());
    wbuf_.clear();
    last_ = '\n';
    started_ = false;
    writeErr_.reset();
    writeTimedOut_ = false;
    co_return Ok();
}

asio::awaitable<Status> session::flushData(clock::time_point deadline) {
    if (wbuf_.empty()) co_return Ok();
    auto st = co_await writeDirect(wbuf_, deadline);
    wbuf_.clear();
    co_return st;
}

asio::awaitable<Result<size_t>> session::writeData(std::string_view bytes, DataForm form) {
    if (writeErr_) co_return std::unexpected(*writeErr_);
    // Verbatim bytes that begin at a line's start go out without a look, as one unchanged
    // run (after an unfinished line, a CR before them may still need its LF). They are
    // still written a block at a time, each block with its own time limit.
    const bool verbatim = form == DataForm::Verbatim && last_ == '\n';
    size_t n = 0;
    while (n < bytes.size()) {
        const std::string_view rest = bytes.substr(n);
        const size_t run = verbatim ? std::min(rest.size(), kDataBuffer)
                                    : UnchangedPrefix(rest.substr(0, kDataBuffer), last_);
        started_ = true;
        if (run >= kDirectWrite) {
            // A long stretch that goes out as it is is written from the caller's bytes,
            // not copied into the buffer first (after what the buffer already holds).
            auto f = co_await flushData(after(timeouts_.DataBlock));
            if (f) f = co_await writeDirect(rest.substr(0, run), after(timeouts_.DataBlock));
            if (!f) {
                writeErr_ = f.error();
                co_return std::unexpected(f.error());
            }
            last_ = rest[run - 1];
            n += run;
            continue;
        }
        // Otherwise the short stretch is copied into the buffer as it is (it was just
        // scanned) and only the byte that changes after it is transformed; the buffer
        // goes to the connection when full. (Its room is taken on first use: a large
        // message that needs no change never holds it.)
        if (wbuf_.capacity() < kDataBuffer + 2) wbuf_.reserve(kDataBuffer + 2);
        const size_t take = std::min(run, kDataBuffer - wbuf_.size());
        if (take > 0) {
            wbuf_.append(rest.data(), take);
            last_ = rest[take - 1];
            n += take;
        }
        if (take == run && take < rest.size())
            n += EncodeData(rest.substr(take, 1), last_, wbuf_, kDataBuffer);
        if (wbuf_.size() >= kDataBuffer) {
            auto f = co_await flushData(after(timeouts_.DataBlock));
            if (!f) {
                writeErr_ = f.error();
                co_return std::unexpected(f.error());
            }
        }
    }
    co_return n;
}

asio::awaitable<Status> session::writeDirect(std::string_view bytes, clock::time_point deadline) {
    auto r = co_await writeAll(bytes, deadline);
    if (r.timedOut) writeTimedOut_ = true;
    if (r.timedOut || r.ec) co_return Fail(writeError(r));
    co_return Ok();
}

asio::awaitable<Status> session::endData() {
    if (!writeErr_) {
        if (!started_)
            wbuf_ += "\r\n.\r\n";
        else if (last_ == '\n')
            wbuf_ += ".\r\n";
        else if (last_ == '\r')
            wbuf_ += "\n.\r\n";
        else
            wbuf_ += "\r\n.\r\n";
        auto f = co_await flushData(after(timeouts_.DataBlock));
        if (!f) writeErr_ = f.error();
    }
    // The data buffer is done with; the session may still wait a while for QUIT.
    std::string().swap(wbuf_);
    // A failed write is not the verdict: a server that refused the message mid-way has
    // usually said why before closing, so its reply is read. A write that timed out
    // means the server is not reading at all; waiting for its reply would be pointless.
    if (writeErr_ && writeTimedOut_) co_return std::unexpected(*writeErr_);
    auto r = co_await readReply(after(timeouts_.DataTerm));
    if (!r) co_return std::unexpected(r.error());
    if (r->code != 250) co_return Fail(codeError(r->code, r->msg));
    co_return Ok();
}

asio::awaitable<Status> session::quit() {
    auto r = co_await cmd(221, "QUIT", timeouts_.Command);
    if (!r) co_return std::unexpected(r.error());
    close();
    co_return Ok();
}

}  // namespace quillpost::smtp
