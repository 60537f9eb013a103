// A deliberately small HTTP/1.1 responder for the operator endpoints (metrics and
// health), run on the relay's own io_context instead of a web server with threads of
// its own. One request per connection: GET only, the request head bounded in size and
// read under a deadline, every answer sent with Connection: close.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "log/error.h"
#include "metrics/metrics.h"

namespace quillpost::metrics {

struct HTTPResponse {
    int Status = 200;
    std::string ContentType = "text/plain; charset=utf-8";
    std::string Body;
};

// (path, query without the '?') -> the answer. Awaited on the connection's own strand.
using HTTPHandlerFunc =
    std::function<asio::awaitable<HTTPResponse>(std::string path, std::string query)>;

struct HTTPServer {
    std::string Addr;  // host:port; an empty host listens on every address
    HTTPHandlerFunc Handler;
    std::chrono::milliseconds ReadTimeout{5000};  // for the whole request head, and the answer
    size_t MaxRequestBytes = 8192;                // request line and headers together
    int MaxConnections = 64;                      // beyond: closed at once
    // From one client address, so that a few hosts holding connections open cannot
    // keep the health checks of everyone else out; 0: no bound of its own.
    int MaxConnectionsPerIP = 8;

    // Binds and listens on Addr; errors read "listen tcp <addr>: <reason>".
    Result<asio::ip::tcp::acceptor> Listen(asio::any_io_executor ex) const;
};

// Accepts until the acceptor is closed; each connection on a strand of its own.
asio::awaitable<void> ServeHTTP(std::shared_ptr<const HTTPServer> srv,
                                asio::ip::tcp::acceptor acceptor);

// The parts of a request line that matter here; for tests.
struct HTTPRequest {
    std::string Method;
    std::string Path;
    std::string Query;
};
// Parses the request head (request line, then header lines, up to the blank line);
// fails on anything that is not an HTTP/1.x request line.
Result<HTTPRequest> ParseRequestHead(std::string_view head);
// The whole answer on the wire, status line to body.
std::string FormatResponse(const HTTPResponse& r);

// The operator endpoints: /metrics, /livez, /readyz (with ?upstream=1 the upstream is
// probed as well).
struct Endpoints {
    const metrics::Metrics* Counters = nullptr;
    // True once the SMTP listener accepts connections.
    const std::atomic<bool>* Ready = nullptr;
    // A short check that the upstream answers (connect and greeting); unset: no probe.
    std::function<asio::awaitable<Status>()> ProbeUpstream;
    // Probes running at once are bounded, so that scrapes cannot pile connections on
    // the upstream.
    int MaxProbes = 2;
    std::shared_ptr<std::atomic<int>> probes = std::make_shared<std::atomic<int>>(0);

    asio::awaitable<HTTPResponse> Handle(std::string path, std::string query) const;
};

}  // namespace quillpost::metrics
