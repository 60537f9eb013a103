// One client connection and its dialogue (module-private).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "smtpd/data.h"
#include "smtpd/smtpd.h"
#include "smtpd/transport.h"

namespace quillpost::smtpd {

// A command line, its line ending included, may be this long (the AUTH line size).
inline constexpr std::size_t kMaxLineLength = 12288;
// The read buffer's size; it exists only while there are bytes to take from it.
inline constexpr std::size_t kReadBufferSize = 16 * 1024;
// Once this much of a message is in, the rest is read straight into the message's own
// buffer, at least the first and at most the second size at a time.
#ifndef QUILLPOST_FUZZ_SMALL_READS
inline constexpr std::size_t kDirectReadAfter = 64 * 1024;
inline constexpr std::size_t kDirectReadMin = 16 * 1024;
inline constexpr std::size_t kDirectRead = 32 * 1024;
#else
// The fuzzing build's messages are a few KiB at most: with these sizes they take the
// direct path as well, its reads ending anywhere in a line.
inline constexpr std::size_t kDirectReadAfter = 256;
inline constexpr std::size_t kDirectReadMin = 16;
inline constexpr std::size_t kDirectRead = 61;
#endif
// A message buffer larger than this is given back after its message.
inline constexpr std::size_t kKeepMessageCapacity = 64 * 1024;

// White space off both ends, Unicode's included (next line, no-break space and the other
// space separators), as every command line and argument is trimmed.
std::string_view trimSpace(std::string_view s);
// Upper case as commands and mechanism names are compared: ASCII letters, plus the two
// letters outside ASCII whose capitals are ASCII (dotless i and long s).
std::string upper(std::string_view s);

// Failures of our own besides the transport's error codes.
enum class SessionError { lineTooLong = 1, sizeExceeded = 2, storageFull = 3 };
const std::error_category& sessionCategory();
inline std::error_code make_error_code(SessionError e) {
    return {static_cast<int>(e), sessionCategory()};
}

// The text of the reply for a message over the limit.
std::string maxSizeExceededError(int64_t limit);

// The reply to a connection over the session bounds.
std::string tooManyConnectionsReply(const std::string& hostname);

// Prints a remote endpoint as host:port; an IPv4 client shows as a.b.c.d even on a
// dual-stack socket, an IPv6 host inside brackets. host receives the bare host part.
std::string printRemote(const asio::ip::tcp::endpoint& ep, std::string* host);

// One trace line, as a session writes it: to the Server's callback for its direction,
// else to standard error.
void TraceLine(const Server& srv, std::string_view ip, std::string_view dir,
               std::string_view text);

class session {
  public:
    // Owns the accepted connection for its whole life; srv is shared and read-only.
    session(std::shared_ptr<const Server> srv, asio::ip::tcp::socket sock);
    // With the peer's address as accept reported it, which saves asking the socket.
    session(std::shared_ptr<const Server> srv, asio::ip::tcp::socket sock,
            const asio::ip::tcp::endpoint& peer);

    // The whole dialogue: TLS handshake (TLS listener), reverse lookup, greeting,
    // command loop; closes the connection at the end.
    asio::awaitable<void> serve();

    // Asked with the client address a PROXY header names, before anything is sent to
    // the client; false: the session is refused as over its bound (421) and ends.
    std::function<bool(const std::string& clientIP)> AdmitProxied;

  private:
    struct LineResult {
        std::string line;
        std::error_code ec;  // asio::error::timed_out, eof, a network error, lineTooLong
    };

    // Line input and output: the one place for deadlines and the trace.
    // dl: the line's deadline, counted from the start of its read.
    asio::awaitable<LineResult> readLine(bool authAnswer, Clock::time_point dl);
    asio::awaitable<LineResult> readLine(bool authAnswer) {
        return readLine(authAnswer, deadline());
    }
    asio::awaitable<std::error_code> writef(std::string text);
    void trace(std::string_view dir, std::string_view text) const;
    Clock::time_point deadline() const;
    // Appends one line (up to and including its LF) to out, keeping at most maxKeep of
    // its bytes; the rest is read and dropped. total receives the full length.
    // capLimit bounds the buffer's growth (capacity never beyond it).
    asio::awaitable<std::error_code> readRaw(std::vector<char>& out, std::size_t maxKeep,
                                             Clock::time_point deadline, std::size_t& total,
                                             std::size_t capLimit);
    // Waits for a silent client's next bytes in the small idle array, then moves them
    // into a fresh read buffer.
    asio::awaitable<std::error_code> readIdle(Clock::time_point deadline);
    asio::awaitable<std::error_code> fill(Clock::time_point deadline);

    asio::awaitable<void> lookupRemoteHost();
    // PROXY mode: checks the source and takes the client's address from the header;
    // false when the connection must be closed.
    asio::awaitable<bool> acceptProxyHeader();
    // Reads one command line and answers it; false when the session must end.
    asio::awaitable<bool> handleCommand(Clock::time_point dl);
    std::pair<std::string, std::string> parseLine(std::string_view line) const;
    void reset();
    bool tlsGateClosed() const;
    bool authGateClosed() const;
    asio::awaitable<void> replyTimeout();

    // Commands; each returns false when the session must end.
    asio::awaitable<bool> cmdHelo(std::string arg);
    asio::awaitable<bool> cmdEhlo(std::string arg);
    asio::awaitable<bool> cmdMail(std::string arg);
    asio::awaitable<bool> cmdRcpt(std::string arg);
    asio::awaitable<bool> cmdData();
    // `lineDeadline`: the read deadline under which the STARTTLS line itself was read.
    asio::awaitable<bool> cmdStartTLS(std::string arg, Clock::time_point lineDeadline);
    asio::awaitable<bool> cmdAuth(std::string arg);

    asio::awaitable<std::error_code> readData(MemoryClaim& claim);
    std::string makeHeaders() const;
    std::string makeEHLOResponse() const;
    std::map<std::string, bool> authMechs() const;

    // An exchange's outcome: a read failure ends the session (readErr), otherwise an
    // error reply text or the acceptance flag.
    struct AuthOutcome {
        std::error_code readErr;
        std::string errText;  // non-empty: reply with it
        bool accepted = false;
    };
    asio::awaitable<AuthOutcome> handleAuthLogin(std::string initial);
    asio::awaitable<AuthOutcome> handleAuthPlain(std::string initial);
    asio::awaitable<AuthOutcome> handleAuthCramMD5();
    asio::awaitable<AuthOutcome> callAuthHandler(std::string mech, std::string user,
                                                 std::string pass, std::string challenge);

    std::shared_ptr<const Server> srv_;
    Transport conn_;
    std::string remoteAddr_;  // host:port, handed to the callbacks
    std::string remoteIP_;
    std::string remoteHost_ = "unknown";
    std::string remoteName_;
    bool tls_ = false;
    bool authenticated_ = false;

    std::unique_ptr<char[]> rbuf_;
    std::size_t rbufSize_ = 0;  // kReadBufferSize, or more for bytes left behind a message
    // A silent session waits with only this small array: the read that ends the wait takes
    // the first bytes (usually the whole command) without another trip through the poller.
    std::array<char, 128> idleBuf_;
    std::size_t rpos_ = 0, rend_ = 0;

    // Transaction state.
    std::string from_;
    bool hasFrom_ = false;
    std::vector<std::string> rcpts_;
    MessageBuffer msg_;  // trace header, then the data; reused for every message
    bool dataVerbatim_ = false;  // the data last read needs no change on the wire
};

}  // namespace quillpost::smtpd

namespace std {
template <>
struct is_error_code_enum<quillpost::smtpd::SessionError> : true_type {};
}  // namespace std
