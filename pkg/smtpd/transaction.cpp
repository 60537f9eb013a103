// The mail transaction: MAIL, RCPT and DATA, the message reader and the trace header.
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <ctime>

#include "smtpd/session.h"

namespace quillpost::smtpd {

namespace {

const RE2::Options& patternOptions() {
    // Latin-1: the patterns work on raw bytes, so that "." takes any byte a client sends.
    static const RE2::Options opts = [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        return o;
    }();
    return opts;
}

const RE2& senderPattern() {
    static const RE2 re(R"([Ff][Rr][Oo][Mm]:\s?<(.*)>(\s(.*))?)", patternOptions());
    return re;
}
const RE2& recipientPattern() {
    static const RE2 re(R"([Tt][Oo]:\s?<(.+)>)", patternOptions());
    return re;
}
const RE2& sizePattern() {
    static const RE2 re(R"([Ss][Ii][Zz][Ee]=(\d+))", patternOptions());
    return re;
}

// A read failure that the client may still be told about: the stream ended, cleanly or
// (over TLS) without its closure alert. Anything else is a broken connection, a record
// that failed TLS's own checks among them, and ends the session without a word.
bool isStreamEnd(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Client text put into the trace header: a control character there (a bare CR above
// all) could start a header line of the client's own making downstream.
std::string headerSafe(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) c = '?';
    }
    return out;
}

// An address the relay may pass on inside its own commands. A '>' would close the path
// early, so that the client's text after it became parameters of a command sent on the
// relay's account (AUTH=, NOTIFY=, ...); a control character would break the command
// line or the log line it is written to. Neither belongs in a mailbox a client may
// expect to be relayed, so the client hears 501 at once, not a temporary failure at
// the end of its data.
bool envelopeSafe(std::string_view addr) {
    for (char c : addr) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '>') return false;
    }
    return true;
}

}  // namespace

std::string maxSizeExceededError(int64_t limit) {
    return fmt::format("552 5.3.4 Requested mail action aborted: exceeded storage allocation ({})",
                       limit);
}

asio::awaitable<bool> session::cmdMail(std::string arg) {
    re2::StringPiece sender, params, paramText;
    std::string reply;
    if (!RE2::PartialMatch(arg, senderPattern(), &sender, &params, &paramText) ||
        !envelopeSafe(sender)) {
        reply = "501 5.5.4 Syntax error in parameters or arguments (invalid FROM parameter)";
    } else if (!params.empty()) {
        re2::StringPiece digits;
        int64_t size = 0;
        if (!RE2::PartialMatch(paramText, sizePattern(), &digits) ||
            std::from_chars(digits.data(), digits.data() + digits.size(), size).ec != std::errc()) {
            reply = "501 5.5.4 Syntax error in parameters or arguments (invalid SIZE parameter)";
        } else if (srv_->MaxSize > 0 && size > srv_->MaxSize) {
            reply = maxSizeExceededError(srv_->MaxSize);
        }
    }
    if (reply.empty()) {
        from_.assign(sender.data(), sender.size());
        hasFrom_ = true;
        reply = "250 2.1.0 Ok";
    }
    rcpts_.clear();
    msg_.clear();
    co_await writef(std::move(reply));
    co_return true;
}

asio::awaitable<bool> session::cmdRcpt(std::string arg) {
    re2::StringPiece rcpt;
    if (!hasFrom_) {
        co_await writef("503 5.5.1 Bad sequence of commands (MAIL required before RCPT)");
    } else if (!RE2::PartialMatch(arg, recipientPattern(), &rcpt) || !envelopeSafe(rcpt)) {
        co_await writef("501 5.5.4 Syntax error in parameters or arguments (invalid TO parameter)");
    } else if (rcpts_.size() >= 100) {
        co_await writef("452 4.5.3 Too many recipients");
    } else {
        std::string to(rcpt.data(), rcpt.size());
        bool ok = true;
        if (srv_->HandlerRcpt) ok = co_await srv_->HandlerRcpt(remoteAddr_, from_, to);
        if (!ok) {
            co_await writef("550 5.1.0 Requested action not taken: mailbox unavailable");
        } else {
            rcpts_.push_back(std::move(to));
            co_await writef("250 2.1.5 Ok");
        }
    }
    co_return true;
}

asio::awaitable<bool> session::cmdData() {
    if (!hasFrom_ || rcpts_.empty()) {
        co_await writef("503 5.5.1 Bad sequence of commands (MAIL & RCPT required before DATA)");
        co_return true;
    }
    co_await writef("354 Start mail input; end with <CR><LF>.<CR><LF>");
    // The message is assembled in place: trace header first, the data lines read
    // straight behind it, so it is held in memory once.
    msg_.clear();
    msg_.Append(makeHeaders());
    const std::size_t headerLen = msg_.size();
    // The message's bytes count against the budget shared by all sessions until the
    // handler is done with them.
    MemoryClaim claim(srv_->MessageBudget ? *srv_->MessageBudget : MessageMemory::Process());
    auto ec = co_await readData(claim);
    if (ec) {
        msg_.clear();
        if (msg_.capacity() > kKeepMessageCapacity) msg_.Release();
        if (ec == asio::error::timed_out) {
            co_await replyTimeout();
            co_return false;
        }
        if (ec == SessionError::sizeExceeded) {
            co_await writef(maxSizeExceededError(srv_->MaxSize > 0 ? srv_->MaxSize : kHardMaxSize));
            co_return true;
        }
        if (ec == SessionError::storageFull) {
            co_await writef("452 4.3.1 Insufficient system storage");
            co_return true;
        }
        if (isStreamEnd(ec)) {
            co_await writef("451 4.3.0 Requested action aborted: local error in processing");
            co_return true;
        }
        co_return false;
    }
    // The header was written first to hold its place; its date is the time the message
    // arrived whole.
    const std::string header = makeHeaders();
    msg_.ReplacePrefix(headerLen, header);
    if (srv_->Handler) {
        Status st = co_await srv_->Handler(remoteAddr_, from_, rcpts_, msg_.view(),
                                           dataVerbatim_ && VerbatimLines(header));
        if (!st) {
            // The envelope stays, so the client may try DATA again; the refused bytes
            // are not needed any more.
            msg_.clear();
            if (msg_.capacity() > kKeepMessageCapacity) msg_.Release();
            co_await writef(st.error().text);
            co_return true;
        }
    }
    co_await writef("250 2.0.0 Ok: queued");
    reset();
    if (msg_.capacity() > kKeepMessageCapacity) msg_.Release();
    co_return true;
}

asio::awaitable<std::error_code> session::readData(MemoryClaim& claim) {
    // Without a limit of the caller's own, the hard ceiling still bounds memory.
    DataReader reader(srv_->MaxSize > 0 ? srv_->MaxSize : kHardMaxSize);
    const std::size_t headerLen = msg_.size();
    bool dropped = false, full = false;
    // Each line has its own deadline, counted from the end of the line before it.
    auto dl = deadline();
    for (;;) {
        const auto lines = reader.Lines();
        if (rpos_ < rend_) {
            rpos_ += reader.Feed(std::string_view(rbuf_.get() + rpos_, rend_ - rpos_), msg_);
        } else if (msg_.size() - headerLen >= kDirectReadAfter &&
                   claim.GrowTo(static_cast<int64_t>(msg_.size() + kDirectRead))) {
            // A large message is read straight into its own buffer, in bigger reads: no
            // copy out of the read buffer, and half of the reads (each of which costs the
            // kernel an acknowledgement and a wake-up of the sender). The room read into
            // counts against the shared budget; without it the small buffer does.
            rbuf_.reset();
            rpos_ = rend_ = 0;
            // As much as has pages ready, up to a read's worth: ready pages left unused
            // behind the message's end are memory the message holds for nothing.
            char* at = msg_.Reserve(kDirectReadMin);
            const std::size_t room = std::min(msg_.ReadyRoom(), kDirectRead);
            auto r = co_await conn_.readSome(asio::buffer(at, room), dl);
            if (r.first) co_return r.first;
            const std::size_t used = reader.Feed(std::string_view(at, r.second), msg_);
            if (used < r.second) {
                // Commands sent right behind the end line: the reader never writes past
                // the bytes it has taken, so they are still there.
                rbufSize_ = std::max(kReadBufferSize, r.second - used);
                rbuf_ = std::make_unique_for_overwrite<char[]>(rbufSize_);
                std::memcpy(rbuf_.get(), at + used, r.second - used);
                rend_ = r.second - used;
            }
        } else {
            if (auto ec = co_await fill(dl)) co_return ec;
            continue;
        }
        if (!dropped) {
            const bool over = reader.Over();
            if (over || !claim.GrowTo(static_cast<int64_t>(msg_.size()))) {
                // Over the size limit, or no room left for this message: drop what it
                // has and read on to its end. Its memory goes back with the claim on
                // it at once: the client may go on sending for long, and the budget
                // lends that room to other messages meanwhile.
                dropped = true;
                full = !over;
                reader.StopKeeping();
                const std::string header(msg_.data(), headerLen);
                msg_.Release();
                msg_.Append(header);
                claim.Release();
            }
        }
        if (reader.Done()) {
            if (full) co_return SessionError::storageFull;
            if (reader.Over()) co_return SessionError::sizeExceeded;
            dataVerbatim_ = reader.Verbatim();
            co_return std::error_code{};
        }
        if (reader.Lines() != lines) dl = deadline();
    }
}

std::string session::makeHeaders() const {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::string offset = fmt::format("{}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
    std::string zone = tm.tm_zone && *tm.tm_zone ? std::string(tm.tm_zone) : offset;
    std::string date = fmt::format("{}, {:2} {} {:04} {:02}:{:02}:{:02} {} ({})", kDays[tm.tm_wday],
                                   tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec, offset, zone);
    return fmt::format(
        "Received: from {} ({} [{}])\r\n        by {} ({}) with SMTP\r\n        for <{}>; {}\r\n",
        headerSafe(remoteName_), headerSafe(remoteHost_), remoteIP_, srv_->Hostname, srv_->Appname,
        headerSafe(rcpts_.empty() ? std::string() : rcpts_.front()), date);
}

}  // namespace quillpost::smtpd
