// The session: set-up, line input and output with deadlines and the trace, the
// command loop, the simple commands and STARTTLS.
#include "smtpd/session.h"
#include "log/log.h"
#include "smtpd/proxy.h"
#include "smtpd/rdns.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quillpost::smtpd {

std::atomic<bool> Debug{false};

namespace {

// How long a TLS listener session may take to send its closure alert at the end.
constexpr auto kCloseAlertWait = std::chrono::seconds(1);

// A resolver that does not answer in this time leaves the client "unknown" rather than
// holding its greeting any longer.
constexpr auto kReverseLookupLimit = std::chrono::seconds(5);

class sessionCategoryImpl : public std::error_category {
  public:
    const char* name() const noexcept override { return "smtpd"; }
    std::string message(int ev) const override {
        switch (static_cast<SessionError>(ev)) {
            case SessionError::lineTooLong:
                return "line too long";
            case SessionError::sizeExceeded:
                return "message size limit exceeded";
            case SessionError::storageFull:
                return "message memory budget full";
        }
        return "unknown";
    }
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The Unicode white space that may stand around a command and its argument beyond
// ASCII's: next line, no-break space and the other space separators, given as the
// UTF-8 sequences a client sends.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Length of the white space that `s` begins (front) or ends (back) with, 0 for none.
std::size_t spaceAt(std::string_view s, bool front) {
    if (s.empty()) return 0;
    const char edge = front ? s.front() : s.back();
    if (isSpace(edge)) return 1;
    if (static_cast<unsigned char>(edge) < 0x80) return 0;
    for (std::string_view w : kWideSpaces)
        if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (std::size_t n = spaceAt(s, true)) s.remove_prefix(n);
    while (std::size_t n = spaceAt(s, false)) s.remove_suffix(n);
    return s;
}

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (s.substr(i, 2) == "\u0131") {
            out += 'I', ++i;
        } else if (s.substr(i, 2) == "\u017f") {
            out += 'S', ++i;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Whether a word can be a mechanism name: up to 20 letters, digits, '-' and '_', its
// letters all of one case.
bool mechanismLike(std::string_view w) {
    if (w.empty() || w.size() > 20) return false;
    bool lower = false, up = false;
    for (char c : w) {
        if (c >= 'a' && c <= 'z')
            lower = true;
        else if (c >= 'A' && c <= 'Z')
            up = true;
        else if (!(c >= '0' && c <= '9') && c != '-' && c != '_')
            return false;
    }
    return !(lower && up);
}

// None of these is valid base64, so none can be an initial response in disguise.
bool knownMechanism(std::string_view w) {
    if (w.size() > 8) return false;
    const std::string u = upper(w);
    return u == "PLAIN" || u == "LOGIN" || u == "CRAM-MD5";
}

// An AUTH command line is traced only up to its mechanism name, so that an initial
// response (credentials) never reaches the trace. Words end at the same white space
// that trimming knows, Unicode's included, or a no-break space before the credentials
// would carry them into the trace.
std::string_view traceableLine(std::string_view line) {
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size())
            if (std::size_t n = spaceAt(line.substr(i), true))
                i += n;
            else
                break;
    };
    auto skipWord = [&] {
        while (i < line.size() && spaceAt(line.substr(i), true) == 0) ++i;
    };
    skipWord();
    if (upper(line.substr(0, i)) != "AUTH") return line;
    const std::size_t verbEnd = i;
    skipSpace();
    const std::size_t start = i;
    skipWord();
    // A client that leaves the mechanism out puts its credentials in its place: only a
    // word that can be a mechanism name is shown (encoded credentials mix the cases). A
    // name the server knows is shown in whatever case it came, as it is also accepted so.
    const std::string_view word = line.substr(start, i - start);
    if (!knownMechanism(word) && !mechanismLike(word)) return line.substr(0, verbEnd);
    return line.substr(0, i);
}

}  // namespace

const std::error_category& sessionCategory() {
    static sessionCategoryImpl cat;
    return cat;
}

std::string tooManyConnectionsReply(const std::string& hostname) {
    return fmt::format("421 4.7.0 {} Too many connections, try again later", hostname);
}

std::string printRemote(const asio::ip::tcp::endpoint& ep, std::string* host) {
    const asio::ip::address addr = plainAddress(ep.address());
    std::string h = addr.to_string();
    if (host) *host = h;
    if (addr.is_v6()) return fmt::format("[{}]:{}", h, ep.port());
    return fmt::format("{}:{}", h, ep.port());
}

session::session(std::shared_ptr<const Server> srv, asio::ip::tcp::socket sock)
    : srv_(std::move(srv)), conn_(std::move(sock)) {
    asio::error_code ec;
    auto ep = conn_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = printRemote(ep, &remoteIP_);
}

session::session(std::shared_ptr<const Server> srv, asio::ip::tcp::socket sock,
                 const asio::ip::tcp::endpoint& peer)
    : srv_(std::move(srv)), conn_(std::move(sock)) {
    remoteAddr_ = printRemote(peer, &remoteIP_);
}

Clock::time_point session::deadline() const {
    if (srv_->Timeout.count() <= 0) return kNoDeadline;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(srv_->Timeout);
}

void session::trace(std::string_view dir, std::string_view text) const {
    TraceLine(*srv_, remoteIP_, dir, text);
}

void TraceLine(const Server& srv, std::string_view ip, std::string_view dir,
               std::string_view text) {
    const LogFunc& fn = dir == "READ" ? srv.LogRead : srv.LogWrite;
    if (fn) {
        fn(ip, dir, text);
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string line =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {} ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ip, dir);
    line.append(text);
    line.push_back('\n');
    // Whole lines, kept apart from other sessions' trace lines and from log lines, and a
    // slow reader of standard error holds up no session until its backlog is full.
    static const auto* errOut = new std::shared_ptr<log::Writer>(log::FdWriter(2));
    (void)(*errOut)->Write(line);
}

asio::awaitable<std::error_code> session::writef(std::string text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(text).append("\r\n");
    auto ec = co_await conn_.writeAll(asio::buffer(out), deadline());
    if (Debug.load(std::memory_order_relaxed)) trace("WROTE", text);
    co_return ec;
}

asio::awaitable<std::error_code> session::readIdle(Clock::time_point dl) {
    rbuf_.reset();
    rpos_ = rend_ = 0;
    auto r = co_await conn_.readSome(asio::buffer(idleBuf_), dl);
    if (r.first) co_return r.first;
    rbuf_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    rbufSize_ = kReadBufferSize;
    std::memcpy(rbuf_.get(), idleBuf_.data(), r.second);
    rend_ = r.second;
    // More may have come at once (a pipelining client, or plain text pushed in behind
    // STARTTLS): take what is already here, as one full-size read would have, so that it
    // is buffered, and dropped by STARTTLS, with the rest.
    if (rend_ == idleBuf_.size())
        rend_ += conn_.readArrived(asio::buffer(rbuf_.get() + rend_, rbufSize_ - rend_));
    co_return std::error_code{};
}

asio::awaitable<std::error_code> session::fill(Clock::time_point dl) {
    // An idle session holds no read buffer: it takes one only once bytes have come.
    if (!rbuf_ && !conn_.isTLS()) co_return co_await readIdle(dl);
    rpos_ = rend_ = 0;
    // (A larger one, taken for commands that came behind a large message, goes back.)
    if (!rbuf_ || rbufSize_ != kReadBufferSize) {
        rbuf_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
        rbufSize_ = kReadBufferSize;
    }
    // With a buffer in hand (the rest of a line or of the message data is due), read
    // straight into it.
    auto r = co_await conn_.readSome(asio::buffer(rbuf_.get(), rbufSize_), dl);
    if (r.first) co_return r.first;
    rend_ = r.second;
    co_return std::error_code{};
}

asio::awaitable<std::error_code> session::readRaw(std::vector<char>& out, std::size_t maxKeep,
                                                  Clock::time_point dl, std::size_t& total,
                                                  std::size_t capLimit) {
    total = 0;
    for (;;) {
        if (rpos_ == rend_) {
            if (auto ec = co_await fill(dl)) co_return ec;
            continue;
        }
        const char* p = rbuf_.get() + rpos_;
        std::size_t avail = rend_ - rpos_;
        const void* lf = std::memchr(p, '\n', avail);
        std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : avail;
        std::size_t keep = total < maxKeep ? std::min(n, maxKeep - total) : 0;
        if (keep && out.size() + keep > out.capacity())
            out.reserve(std::max(out.size() + keep, std::min(out.capacity() * 2, capLimit)));
        out.insert(out.end(), p, p + keep);
        total += n;
        rpos_ += n;
        if (lf) co_return std::error_code{};
    }
}

asio::awaitable<session::LineResult> session::readLine(bool authAnswer, Clock::time_point dl) {
    LineResult r;
    std::vector<char> raw;
    std::size_t total = 0;
    r.ec = co_await readRaw(raw, kMaxLineLength, dl, total, kMaxLineLength);
    if (r.ec) co_return r;
    if (total > kMaxLineLength) {
        // Consumed and dropped up to its LF; the dialogue goes on.
        r.ec = SessionError::lineTooLong;
        co_return r;
    }
    std::string_view t = trimSpace(std::string_view(raw.data(), raw.size()));
    r.line = std::string(t);
    if (!authAnswer && Debug.load(std::memory_order_relaxed)) trace("READ", traceableLine(r.line));
    co_return r;
}

std::pair<std::string, std::string> session::parseLine(std::string_view line) const {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return {upper(line), std::string()};
    return {upper(line.substr(0, sp)), std::string(trimSpace(line.substr(sp + 1)))};
}

void session::reset() {
    from_.clear();
    hasFrom_ = false;
    rcpts_.clear();
    msg_.clear();
}

bool session::tlsGateClosed() const {
    return srv_->TLSConfig && srv_->TLSRequired && !tls_;
}

bool session::authGateClosed() const {
    return srv_->AuthHandler && srv_->AuthRequired && !authenticated_;
}

asio::awaitable<void> session::replyTimeout() {
    co_await writef(fmt::format(
        "421 4.4.2 {} {} ESMTP Service closing transmission channel after timeout exceeded",
        srv_->Hostname, srv_->Appname));
}

asio::awaitable<bool> session::acceptProxyHeader() {
    const std::string peer = remoteAddr_;
    auto refuse = [&](std::string_view why) {
        if (srv_->ProxyRefused) srv_->ProxyRefused(peer, why);
        return false;
    };
    asio::error_code ec;
    auto ep = conn_.socket().remote_endpoint(ec);
    if (ec) co_return refuse(SystemText(ec));
    if (!srv_->ProxyTrusted(plainAddress(ep.address())))
        co_return refuse("not a trusted PROXY source");
    auto src = co_await ReadProxyHeader(conn_, deadline());
    if (!src) co_return refuse(src.error().text);
    // LOCAL/UNKNOWN: the balancer speaks for itself (health checks).
    if (*src) {
        remoteAddr_ = printRemote(**src, &remoteIP_);
        if (AdmitProxied && !AdmitProxied(remoteIP_)) {
            if (srv_->SessionRefused) srv_->SessionRefused(remoteAddr_);
            // Refused like a direct connection over the bound (on the TLS listener,
            // where nothing can be said before the handshake, without a reply).
            if (!(srv_->TLSConfig && srv_->TLSListener))
                co_await writef(tooManyConnectionsReply(srv_->Hostname));
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> session::lookupRemoteHost() {
    // The client's address as the session knows it (the PROXY header's, if any).
    asio::error_code ec;
    auto addr = asio::ip::make_address(remoteIP_, ec);
    if (ec) co_return;
    std::string name = co_await ReverseLookup(plainAddress(addr), kReverseLookupLimit);
    // A name that is only the address itself (with or without a final dot) is no name.
    std::string_view bare(name);
    if (bare.ends_with('.')) bare.remove_suffix(1);
    if (!name.empty() && bare != remoteIP_) remoteHost_ = name;
}

asio::awaitable<void> session::serve() {
    if (srv_->ProxyTrusted && !co_await acceptProxyHeader()) {
        co_await conn_.close(Clock::now());
        co_return;
    }
    // The reverse lookup runs here, in the session's own task, so that a slow resolver
    // never holds up the accept loop.
    co_await lookupRemoteHost();

    bool alive = true;
    if (srv_->TLSConfig && srv_->TLSListener) {
        // TLS from the first byte; a client that never completes its handshake is
        // bounded by Timeout like every other wait.
        auto ec = co_await conn_.handshake(*srv_->TLSConfig, deadline(), true);
        alive = !ec;
        tls_ = !ec;
    }
    if (alive)
        co_await writef(
            fmt::format("220 {} {} ESMTP Service ready", srv_->Hostname, srv_->Appname));
    while (alive) {
        // While the client is silent the session holds no read buffer and only this small
        // frame waits; the command's own work happens in handleCommand.
        const auto dl = deadline();
        std::error_code ec;
        if (rpos_ == rend_ && !conn_.isTLS()) ec = co_await readIdle(dl);
        if (ec) {
            if (ec == asio::error::timed_out) co_await replyTimeout();
            break;
        }
        alive = co_await handleCommand(dl);
    }
    Clock::duration alertWait = kCloseAlertWait;
    if (srv_->Timeout.count() > 0 && srv_->Timeout < alertWait)
        alertWait = std::chrono::duration_cast<Clock::duration>(srv_->Timeout);
    rbuf_.reset();
    co_await conn_.close(Clock::now() + alertWait);
}

asio::awaitable<bool> session::handleCommand(Clock::time_point dl) {
    LineResult in = co_await readLine(false, dl);
    if (in.ec == SessionError::lineTooLong) {
        co_await writef("500 5.5.2 Syntax error, line too long");
        co_return true;
    }
    if (in.ec) {
        if (in.ec == asio::error::timed_out) co_await replyTimeout();
        co_return false;
    }
    auto parsed = parseLine(in.line);
    const std::string verb = std::move(parsed.first);
    const std::string arg = std::move(parsed.second);
    if (verb == "HELO") co_return co_await cmdHelo(arg);
    if (verb == "EHLO") co_return co_await cmdEhlo(arg);
    if (verb == "MAIL" || verb == "RCPT" || verb == "DATA") {
        if (tlsGateClosed()) {
            co_await writef("530 5.7.0 Must issue a STARTTLS command first");
            co_return true;
        }
        if (authGateClosed()) {
            if (verb == "MAIL" && srv_->OnAuthRequiredRefusal) srv_->OnAuthRequiredRefusal();
            co_await writef("530 5.7.0 Authentication required");
            co_return true;
        }
        if (verb == "MAIL") co_return co_await cmdMail(arg);
        if (verb == "RCPT") co_return co_await cmdRcpt(arg);
        co_return co_await cmdData();
    }
    if (verb == "RSET") {
        if (tlsGateClosed()) {
            co_await writef("530 5.7.0 Must issue a STARTTLS command first");
        } else {
            co_await writef("250 2.0.0 Ok");
            reset();
        }
        co_return true;
    }
    if (verb == "NOOP") {
        co_await writef("250 2.0.0 Ok");
        co_return true;
    }
    if (verb == "QUIT") {
        co_await writef(fmt::format("221 2.0.0 {} {} ESMTP Service closing transmission channel",
                                    srv_->Hostname, srv_->Appname));
        co_return false;
    }
    if (verb == "VRFY" || verb == "EXPN" || verb == "HELP") {
        co_await writef("502 5.5.1 Command not implemented");
        co_return true;
    }
    if (verb == "AUTH") {
        if (tlsGateClosed()) {
            co_await writef("530 5.7.0 Must issue a STARTTLS command first");
            co_return true;
        }
        co_return co_await cmdAuth(arg);
    }
    if (verb == "STARTTLS") co_return co_await cmdStartTLS(arg, dl);
    co_await writef("500 5.5.2 Syntax error, command unrecognized");
    co_return true;
}

asio::awaitable<bool> session::cmdHelo(std::string arg) {
    remoteName_ = std::move(arg);
    co_await writef(fmt::format("250 {} greets {}", srv_->Hostname, remoteName_));
    reset();
    co_return true;
}

asio::awaitable<bool> session::cmdStartTLS(std::string arg, Clock::time_point lineDeadline) {
    if (!arg.empty()) {
        co_await writef("501 5.5.2 Syntax error (no parameters allowed)");
        co_return true;
    }
    if (!srv_->TLSConfig) {
        co_await writef("502 5.5.1 Command not implemented");
        co_return true;
    }
    if (tls_) {
        co_await writef("503 5.5.1 Bad sequence of commands (TLS already in use)");
        co_return true;
    }
    co_await writef("220 2.0.0 Ready to start TLS");
    // The handshake gets no time of its own: it must end within the deadline that was
    // set for reading the STARTTLS line, so an idle client cannot stretch its stay to
    // nearly twice Timeout by sending STARTTLS late and then nothing.
    auto ec = co_await conn_.handshake(*srv_->TLSConfig, lineDeadline, false);
    if (ec) {
        co_await writef("403 4.7.0 TLS handshake failed");
        co_return true;
    }
    // Whatever the client sent in plain text behind STARTTLS is dropped, never executed.
    rbuf_.reset();
    rpos_ = rend_ = 0;
    tls_ = true;
    remoteName_.clear();
    reset();
    co_return true;
}

}  // namespace quillpost::smtpd
