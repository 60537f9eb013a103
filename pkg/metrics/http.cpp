/*
 * Serves the operator HTTP endpoints on the relay's own io_context. ServeHTTP accepts connections,
 * admits each one against a total bound and a per-address bound, and starts serveConn on a strand
 * of its own. serveConn reads one request head, parses it with ParseRequestHead, awaits the
 * configured Handler for a GET, and writes FormatResponse's bytes before draining and closing. One
 * timer covers all of this. The counts shared with the accept loop are held by RAII slots, so a
 * place is given back however the coroutine ends. Endpoints::Handle maps paths to metrics,
 * liveness and readiness, and bounds concurrent upstream probes with the same slot type.
 */
#include "metrics/http.h"
#include "smtpd/smtpd.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace quillpost::metrics {

namespace {

using namespace asio::experimental::awaitable_operators;
// Awaited operations yield (error_code, value) tuples instead of throwing, so each failure is
// handled where it happens.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// Only the statuses this file produces have phrases; any other code keeps its number but reads
// "Internal Server Error".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Internal Server Error";
    }
}

HTTPResponse text(int status, std::string body) {
    return HTTPResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

// Does the query carry `name=1` (or `name=true`)?
bool queryFlag(std::string_view query, std::string_view name) {
    // The first pair whose key equals name decides and later duplicates are ignored:
    // "a=0&upstream=true" gives true, while a bare "upstream" has an empty value and gives false.
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // With no '&' left this is the last pair, and the loop ends after it.
        query = amp == query.npos ? std::string_view{} : query.substr(amp + 1);
        size_t eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        std::string_view v = eq == pair.npos ? std::string_view{} : pair.substr(eq + 1);
        return v == "1" || v == "true";
    }
    return false;
}

// Releases a connection's or a probe's place when it ends, however it ends.
struct slot {
    // Shared with the accept loop or with Endpoints, so the counter outlives whichever side ends
    // first.
    std::shared_ptr<std::atomic<int>> n;
    ~slot() {
        if (n) n->fetch_sub(1);
    }
};

// Open connections per client address.
struct addressCounts {
    std::mutex mu;
    std::unordered_map<std::string, int> n;

    // A bound of 0 or less means no limit. With bound 8, a ninth concurrent connection from one
    // address finds k == 8 and is refused without changing the count.
    bool take(const std::string& addr, int bound) {
        std::lock_guard lk(mu);
        int& k = n[addr];
        if (bound > 0 && k >= bound) {
            if (k == 0) n.erase(addr);
            return false;
        }
        ++k;
        return true;
    }
    void give(const std::string& addr) {
        std::lock_guard lk(mu);
        // Dropping entries at zero keeps the map limited to addresses with open connections.
        if (--n[addr] <= 0) n.erase(addr);
    }
};

// Gives back the per-address place on destruction, under the same key that take used.
struct addressSlot {
    std::shared_ptr<addressCounts> counts;
    std::string addr;
    ~addressSlot() {
        if (counts) counts->give(addr);
    }
};

asio::awaitable<void> serveConn(std::shared_ptr<const HTTPServer> srv, asio::ip::tcp::socket sock,
                                std::shared_ptr<std::atomic<int>> conns,
                                std::shared_ptr<addressCounts> byAddr, std::string addr) {
    // Built first, so every co_return below releases both places.
    slot held{std::move(conns)};
    addressSlot heldAddr{std::move(byAddr), std::move(addr)};
    // Armed once for the whole exchange: with the default 5000 ms, reading, writing and draining
    // together must fit in five seconds.
    asio::steady_timer timer(sock.get_executor());
    timer.expires_after(srv->ReadTimeout);
    std::string buf;
    // The || operator races the read against the timer and cancels the loser. The dynamic buffer
    // is capped at MaxRequestBytes, so a head with no blank line within 8192 bytes ends the read
    // with not_found.
    auto read =
        co_await (asio::async_read_until(sock, asio::dynamic_buffer(buf, srv->MaxRequestBytes),
                                         "\r\n\r\n", kTok) ||
                  timer.async_wait(kTok));
    if (read.index() == 1) co_return;  // the deadline: a silent client is just closed
    // n runs up to and including the blank line. Bytes read beyond it stay in buf and are ignored.
    auto [ec, n] = std::get<0>(read);
    HTTPResponse resp;
    // The size cap was hit before the end of the head.
    if (ec == asio::error::not_found) {
        resp = text(431, "request head too large\n");
    } else if (ec) {
        // End of stream or a reset: there is no one to answer.
        co_return;
    } else if (auto req = ParseRequestHead(std::string_view(buf).substr(0, n)); !req) {
        resp = text(400, "bad request\n");
    } else if (req->Method != "GET") {
        resp = text(405, "only GET is served\n");
    } else {
        // The handler runs only for a well-formed GET.
        resp = co_await srv->Handler(req->Path, req->Query);
    }
    std::string out = FormatResponse(resp);
    // The same deadline covers the answer: a client that does not read is dropped.
    auto wrote =
        co_await (asio::async_write(sock, asio::buffer(out), kTok) || timer.async_wait(kTok));
    asio::error_code ignored;
    // Drain only when the whole answer went out before the deadline.
    if (wrote.index() == 0 && !std::get<0>(std::get<0>(wrote))) {
        // Closing with unread request bytes would reset the connection and could destroy
        // the answer before the client reads it: end our side, then take what is left
        // until the client closes, within the same deadline and a bound.
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        std::array<char, 4096> sink;
        // Ends at the client's close (rec set), on any error, at the deadline, or after 16 ×
        // MaxRequestBytes bytes (131072 with the default).
        for (size_t drained = 0; drained < 16 * srv->MaxRequestBytes;) {
            auto got =
                co_await (sock.async_read_some(asio::buffer(sink), kTok) || timer.async_wait(kTok));
            if (got.index() == 1) break;
            auto [rec, rn] = std::get<0>(got);
            if (rec) break;
            drained += rn;
        }
    }
    // The early co_returns above rely on the socket's destructor instead.
    sock.close(ignored);
}

}  // namespace

// Only the first line is examined; header lines are not checked. "GET /readyz?upstream=1 HTTP/1.1"
// gives Method "GET", Path "/readyz" and Query "upstream=1". Without any "\r\n", the whole head is
// taken as the line.
Result<HTTPRequest> ParseRequestHead(std::string_view head) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
    // Rejects an empty method, a missing second space, and an empty target (two spaces in a row).
    // A third space stays inside version, which then fails the check below.
    if (sp1 == 0 || sp2 == line.npos || sp2 == sp1 + 1) return Fail("malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Fail("not an HTTP/1.x request");
    // The method must be uppercase ASCII letters only.
    for (char c : method)
        if (c < 'A' || c > 'Z') return Fail("malformed method");
    if (!target.starts_with('/')) return Fail("target is not a path");
    // Controls, space and DEL are rejected; bytes of 0x80 and above pass.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail("malformed target");
    HTTPRequest r;
    r.Method = std::string(method);
    // With no '?' the query stays empty; a trailing '?' also gives an empty query.
    size_t q = target.find('?');
    r.Path = std::string(target.substr(0, q));
    if (q != target.npos) r.Query = std::string(target.substr(q + 1));
    return r;
}

// Every answer declares its length and closes the connection, matching one request per connection;
// Allow is added only to a 405.
std::string FormatResponse(const HTTPResponse& r) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\n{}Connection: close\r\n\r\n",
        r.Status, reasonPhrase(r.Status), r.ContentType, r.Body.size(),
        r.Status == 405 ? "Allow: GET\r\n" : "");
    out += r.Body;
    return out;
}

// Defers to the SMTP side's listener setup with Addr, so the error text takes that form.
Result<asio::ip::tcp::acceptor> HTTPServer::Listen(asio::any_io_executor ex) const {
    return smtpd::ListenTCP(std::move(ex), Addr);
}

asio::awaitable<void> ServeHTTP(std::shared_ptr<const HTTPServer> srv,
                                asio::ip::tcp::acceptor acceptor) {
    // Held by shared_ptr, so the counts outlive this loop for as long as any serveConn still holds
    // them.
    auto conns = std::make_shared<std::atomic<int>>(0);
    auto byAddr = std::make_shared<addressCounts>();
    auto ex = acceptor.get_executor();
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ex), kTok);
        // Closing the acceptor is how the loop is stopped.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or a connection that died in the queue: wait a moment
            // rather than spin; the SMTP side matters more than a scrape.
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            co_await pause.async_wait(kTok);
            continue;
        }
        asio::error_code peerErr;
        auto peer = sock.remote_endpoint(peerErr);
        // When the peer address cannot be read, the connection is counted under the empty string,
        // shared by all such connections.
        std::string addr = peerErr ? std::string() : peer.address().to_string();
        // The per-address place is taken first and given back if the total bound then refuses.
        if (!byAddr->take(addr, srv->MaxConnectionsPerIP))
            continue;  // the socket closes as it goes out of scope
        // fetch_add returns the previous count: with MaxConnections 64, the 65th connection sees
        // 64 and is undone at once.
        if (conns->fetch_add(1) >= srv->MaxConnections) {
            conns->fetch_sub(1);
            byAddr->give(addr);
            continue;
        }
        auto sockEx = sock.get_executor();
        // Detached: the coroutine owns the socket and the shared counts, and its slots release
        // them when it ends.
        asio::co_spawn(sockEx, serveConn(srv, std::move(sock), conns, byAddr, std::move(addr)),
                       asio::detached);
    }
}

// Checks run in order. /metrics with no Counters answers 200 with an empty body. /readyz first
// requires Ready, and probes the upstream only when upstream=1 or upstream=true is given.
asio::awaitable<HTTPResponse> Endpoints::Handle(std::string path, std::string query) const {
    if (path == "/metrics") {
        HTTPResponse r;
        // The Prometheus text exposition format.
        r.ContentType = "text/plain; version=0.0.4; charset=utf-8";
        r.Body = Counters ? Counters->Serialize() : std::string();
        co_return r;
    }
    if (path == "/livez") co_return text(200, "ok");
    if (path != "/readyz") co_return text(404, "not found\n");
    if (!Ready || !Ready->load()) co_return text(503, "not ready: the SMTP listener is not up\n");
    if (!queryFlag(query, "upstream")) co_return text(200, "ok");
    if (!ProbeUpstream) co_return text(503, "not ready: no upstream configured\n");
    // Same take-and-undo pattern as connections: with MaxProbes 2, a third concurrent probe gets
    // 503 without touching the upstream.
    if (probes->fetch_add(1) >= MaxProbes) {
        probes->fetch_sub(1);
        co_return text(503, "not ready: upstream probes already running\n");
    }
    // Holds a copy of probes and returns the place on any exit, a failed probe included.
    slot held{probes};
    Status st = co_await ProbeUpstream();
    if (!st) co_return text(503, fmt::format("not ready: upstream: {}\n", st.error().text));
    co_return text(200, "ok");
}

}  // namespace quillpost::metrics
