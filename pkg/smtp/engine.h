// The SMTP client engine: one upstream connection (plain, or TLS from the first byte
// or after STARTTLS), command lines out, replies in, the AUTH exchange and the data
// stream. Every wait is bounded by the configured Timeouts; an expired wait fails the
// operation with a timeout text.
//
// A session owns its socket, its TLS stream and its buffers for its whole life;
// destroying it closes the connection without a word to the server.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netio/watchdog.h"
#include "smtp.h"

namespace quillpost::smtp {

// Sets up a TLS connection of the client settings to resume the last session the same
// host gave, if one is kept, and to keep the session this one makes.
void OfferKeptSession(SSL* ssl, const std::string& host);

struct Reply {
    int code = 0;
    std::string msg;  // the texts of all lines, joined with line feeds
};

class session {
public:
    using clock = std::chrono::steady_clock;

    session(asio::any_io_executor ex, const Timeouts& timeouts);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // TCP connection to "host:port" (no brackets added around an IPv6 host). Sets the
    // server name given to mechanisms to the host part.
    asio::awaitable<Status> connect(std::string hostport, clock::time_point deadline);
    // TLS client handshake over the connection; the session then counts as encrypted.
    asio::awaitable<Status> handshake(std::shared_ptr<asio::ssl::context> ctx, std::string host,
                                      clock::time_point deadline);
    // The server's greeting; anything but 220 closes the connection.
    asio::awaitable<Status> greeting(clock::time_point deadline);

    // EHLO with HELO fallback, once per session.
    asio::awaitable<Status> hello();
    asio::awaitable<Status> startTLS(std::shared_ptr<asio::ssl::context> ctx, std::string host);
    asio::awaitable<Status> auth(AuthMechanism& mech);
    asio::awaitable<Status> mail(std::string from);
    asio::awaitable<Status> rcpt(std::string to);
    // DATA; on success the data stream is open.
    asio::awaitable<Status> data();
    // The data stream: dots doubled at line starts, bare LF and bare CR sent as CR LF,
    // buffered. Verbatim bytes that start a line are taken as needing none of that.
    asio::awaitable<Result<size_t>> writeData(std::string_view bytes, DataForm form);
    // Ends the data stream and reads the server's verdict on the message.
    asio::awaitable<Status> endData();
    // QUIT, expecting 221; closes the connection on success only.
    asio::awaitable<Status> quit();
    // Closes the connection without sending anything.
    void close();

    std::string serverName;
    bool encrypted = false;
    std::map<std::string, std::string> ext;  // extension keywords of the last EHLO
    std::vector<std::string> authMechs;      // from the AUTH line
    std::string greetingText;                // the 220 greeting's text (for probes)
    // The TLS connection once encrypted, else null (for probes that report it).
    SSL* tlsHandle() const { return tls_ ? tls_->native_handle() : nullptr; }

private:
    struct ioResult {
        asio::error_code ec;
        size_t n = 0;
        bool timedOut = false;
    };
    asio::awaitable<ioResult> readSome(clock::time_point deadline);
    asio::awaitable<ioResult> writeAll(std::string_view bytes, clock::time_point deadline);

    // A line longer than kMaxLine is read to its end, but only its start is kept and
    // `overlong` is set.
    asio::awaitable<Result<std::string>> readLine(clock::time_point deadline, bool& overlong);
    asio::awaitable<Result<Reply>> readReply(clock::time_point deadline);
    asio::awaitable<Status> writeLine(std::string line, clock::time_point deadline);
    // Sends `line`, reads the reply and checks its code: `expect` 0 takes any code, a
    // three-digit code must match, a two-digit one matches its ten codes (25 -> 250-259).
    asio::awaitable<Result<Reply>> cmd(int expect, std::string line,
                                       std::chrono::milliseconds timeout);
    asio::awaitable<Status> ehlo();
    asio::awaitable<Status> helo();
    asio::awaitable<Status> flushData(clock::time_point deadline);
    // Writes message data that needs no change straight to the connection.
    asio::awaitable<Status> writeDirect(std::string_view bytes, clock::time_point deadline);

    clock::time_point after(std::chrono::milliseconds d) const;
    std::string writeError(const ioResult& r) const;
    std::string readError(const ioResult& r) const;

    asio::any_io_executor ex_;
    Timeouts timeouts_;
    asio::ip::tcp::socket socket_;
    std::shared_ptr<asio::ssl::context> tlsCtx_;  // outlives tls_
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    netio::Watchdog wd_;
    std::string rbuf_;
    asio::error_code readFailed_;  // the first read failure; every later read repeats it
    std::optional<Status> helloResult_;

    // Data stream state.
    std::string wbuf_;
    char last_ = '\n';  // the byte before the next one: a line starts after LF
    bool started_ = false;
    std::optional<Error> writeErr_;
    bool writeTimedOut_ = false;
};

// The write-closer GetWriteCloser hands out: the message flows into the session's data
// stream; Close ends the data and the session.
class dataWrapper : public WriteCloser {
public:
    dataWrapper(client* cl, std::unique_ptr<session> scl);
    asio::awaitable<Result<size_t>> Write(std::string_view bytes) override;
    asio::awaitable<Result<size_t>> Write(std::string_view bytes, DataForm form);
    asio::awaitable<Status> Close() override;
    // The first half of Close: ends the data and reads the upstream's verdict on the
    // message. On failure the session is dropped (no QUIT) and the writer is closed; on
    // success Close then only sends QUIT.
    asio::awaitable<Status> EndData();
    // The second half of Close, in two steps that the relay runs apart: the "Sending
    // quit" debug line at once, and QUIT itself once its own client has its answer.
    void AnnounceQuit();
    asio::awaitable<Status> Quit();

private:
    client* cl_;
    std::unique_ptr<session> scl_;
    bool data_ = true;
    bool closed_ = false;
};

}  // namespace quillpost::smtp
