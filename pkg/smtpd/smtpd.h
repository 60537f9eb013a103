// A general inbound SMTP server. It knows nothing of users, networks or upstream
// delivery: every decision about credentials, recipients and messages comes from the
// callbacks that the application sets in the Server record.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.h"

namespace quillpost::smtpd {

class MessageMemory;  // smtpd/data.h

// Protocol trace switch: when on, every line read and every reply written is traced.
// Set once at start, before the server runs.
extern std::atomic<bool> Debug;

// Receives the trace of one line: (remote IP, "READ" or "WROTE", line text).
using LogFunc = std::function<void(std::string_view, std::string_view, std::string_view)>;

// The callbacks are awaited on the session's own task; the session waits for their
// result. A remote address is the client's address printed as host:port (an IPv6
// host inside square brackets; an IPv4 client always as a.b.c.d:port).
//
// (remote address, sender, recipient) -> accept the recipient?
using HandlerRcptFunc =
    std::function<asio::awaitable<bool>(std::string remoteAddr, std::string from, std::string to)>;
// (remote address, sender, recipients, message bytes, verbatim) -> no error when the
// message is taken; an error's text is a complete SMTP reply line sent to the client
// unchanged. verbatim: the bytes go on the wire between DATA and the end line exactly as
// they are (every line ends in CR LF, no other CR or LF, no line begins with a dot). The
// recipient list and the bytes stay valid until the returned awaitable completes.
using HandlerFunc = std::function<asio::awaitable<Status>(std::string remoteAddr, std::string from,
                                                          const std::vector<std::string>& to,
                                                          std::string_view data, bool verbatim)>;
// (remote address, mechanism, user name, password, challenge) -> accepted; an error's
// text is sent to the client as the reply line.
using AuthHandlerFunc = std::function<asio::awaitable<Result<bool>>(
    std::string remoteAddr, std::string mechanism, std::string username, std::string password,
    std::string challenge)>;

struct Server {
    std::string Addr;     // host:port to listen on; empty: ":25"
    std::string Appname;  // empty: "smtpd"
    AuthHandlerFunc AuthHandler;
    std::map<std::string, bool> AuthMechs;  // overrides the per-session mechanism set
    bool AuthRequired = false;
    HandlerFunc Handler;
    HandlerRcptFunc HandlerRcpt;
    std::string Hostname;  // empty: the machine's host name
    LogFunc LogRead;
    LogFunc LogWrite;
    int64_t MaxSize = 0;                  // bytes; 0 or less: no limit of the caller's own
    std::chrono::nanoseconds Timeout{0};  // 0: 300 s; negative: no deadlines
    std::shared_ptr<asio::ssl::context> TLSConfig;
    bool TLSListener = false;
    bool TLSRequired = false;
    // Bounds on concurrent sessions, in all and per client IP address; 0 means none. A
    // connection beyond them is answered "421 4.7.0 <Hostname> Too many connections, try
    // again later" and closed (on the TLS listener it is closed without a reply).
    int MaxSessions = 0;
    int MaxSessionsPerIP = 0;
    // Client addresses the per-address bound leaves out (unset: none). They still count
    // towards MaxSessions.
    std::function<bool(const asio::ip::address&)> PerIPExempt;
    // Told the client's host:port for every connection refused by these bounds.
    std::function<void(std::string_view)> SessionRefused;
    // The budget that the message data of all sessions is held against at once; unset:
    // the process's own (MessageMemory::Process). A message that finds it full is read
    // to its end and refused with "452 4.3.1 Insufficient system storage"; the client
    // may try again.
    std::shared_ptr<MessageMemory> MessageBudget;
    // PROXY protocol (versions 1 and 2) in front of every connection, off while unset:
    // ProxyTrusted says whether the connecting address (the load balancer's) may speak
    // for a client. A trusted connection must open with a valid header within Timeout;
    // the client address it names is then the one the callbacks, the trace and the
    // Received header see. Any other connection is closed without a reply, and
    // ProxyRefused (if set) is told (connection's host:port, reason).
    std::function<bool(const asio::ip::address&)> ProxyTrusted;
    std::function<void(std::string_view, std::string_view)> ProxyRefused;
    // Called once the listener is bound and listening (e.g. readiness notification).
    std::function<void()> OnListening;
    // Called by ListenAndServe with the executor it will run, once the listener is
    // bound and before it accepts, so that the application can serve small services of its own (metrics) on
    // the same threads; an error ends ListenAndServe with that error.
    std::function<Status(asio::any_io_executor)> OnStart;
    // Called as each client session begins and ends (refused connections are no
    // sessions), and when MAIL is refused because the client has not authenticated
    // while AuthRequired is set. They must be cheap: they run on the session's path.
    std::function<void()> OnSessionOpen;
    std::function<void()> OnSessionClose;
    std::function<void()> OnAuthRequiredRefusal;

    // Fills empty fields with their defaults (done by ListenAndServe and Serve).
    void applyDefaults();

    // Listens on Addr and serves until the accept loop ends. Runs one io_context per
    // core, each on a thread of its own, and spreads the sessions over them once the
    // accepting one is busier than another (see Serve); returns only with the error
    // that ended listening or accepting.
    Status ListenAndServe();

    // Binds and listens on Addr (defaults applied first) with the given executor.
    Result<asio::ip::tcp::acceptor> Listen(asio::any_io_executor ex);

    // The accept loop over an already listening acceptor; one session task per
    // connection. Completes with the error that ended the loop. Sessions run on strands
    // of the acceptor's executor, or, when sessionExecutors is given, on those executors
    // (each run by a single thread): the first takes a session unless another has at
    // least two fewer live sessions, so pass the acceptor's own first.
    asio::awaitable<Status> Serve(asio::ip::tcp::acceptor acceptor,
                                  std::vector<asio::any_io_executor> sessionExecutors = {});
};

// Binds and listens on a host:port text (":25", "127.0.0.1:2525", "[::1]:25", a host
// name, a port number or service name); an empty host listens on every IPv4 and IPv6
// address through one dual-stack socket. Errors read "listen tcp <addr>: <reason>".
Result<asio::ip::tcp::acceptor> ListenTCP(asio::any_io_executor ex, const std::string& addr);

// What ListenTCP would bind, tried in turn, without binding: for a configuration check
// that reports what the start would. An empty host gives [::] (dual-stack) and 0.0.0.0.
struct ListenAddr {
    std::vector<asio::ip::tcp::endpoint> Endpoints;
    bool AnyHost = false;
};
Result<ListenAddr> ResolveListenAddr(asio::any_io_executor ex, const std::string& addr);

// The hard ceiling on a message held in memory when MaxSize sets no limit of its own.
inline constexpr int64_t kHardMaxSize = 64 * 1024 * 1024;

}  // namespace quillpost::smtpd
