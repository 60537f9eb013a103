#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>

#include "metrics/http.h"

namespace quillpost::metrics {
namespace {

// The value of one sample line ("name{labels} value") in the text exposition, or -1.
double sample(const std::string& text, const std::string& series) {
    size_t at = 0;
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
        at += series.size();
    }
    return -1;
}

TEST(Metrics, OutcomesLandInTheirSeries) {
    Metrics m;
    m.SessionOpened();
    m.SessionOpened();
    m.SessionClosed();
    m.Auth(true);
    m.Auth(false);
    m.Auth(false);
    m.Refused(Refusal::Network);
    m.Refused(Refusal::Auth);
    m.Relayed();
    m.Relayed();
    m.QuitFailed();  // the second was taken upstream, only the QUIT after it failed
    for (int step = 1; step <= 6; ++step) m.Failed(step);
    m.Failed(0);   // a failure that names no step
    m.Failed(42);  // a step this build does not know
    m.ObserveDelivery(std::chrono::milliseconds(300), 5000);

    const std::string t = m.Serialize();
    const std::pair<const char*, double> want[] = {
        {"quillpost_sessions_open", 1},
        {"quillpost_sessions_total", 2},
        {R"(quillpost_auth_total{result="ok"})", 1},
        {R"(quillpost_auth_total{result="fail"})", 2},
        {R"(quillpost_messages_total{outcome="relayed"})", 2},
        {R"(quillpost_messages_total{outcome="refused"})", 2},
        {R"(quillpost_messages_total{outcome="failed"})", 8},
        {R"(quillpost_refused_total{reason="network"})", 1},
        {R"(quillpost_refused_total{reason="auth"})", 1},
        {R"(quillpost_upstream_failures_total{step="dial"})", 1},
        {R"(quillpost_upstream_failures_total{step="mail"})", 1},
        {R"(quillpost_upstream_failures_total{step="rcpt"})", 1},
        {R"(quillpost_upstream_failures_total{step="data"})", 1},
        {R"(quillpost_upstream_failures_total{step="write"})", 1},
        {R"(quillpost_upstream_failures_total{step="writer_close"})", 1},
        {R"(quillpost_upstream_failures_total{step="quit"})", 1},
        {R"(quillpost_upstream_failures_total{step="other"})", 2},
        {"quillpost_relay_duration_seconds_count", 1},
        {R"(quillpost_relay_duration_seconds_bucket{le="0.25"})", 0},
        {R"(quillpost_relay_duration_seconds_bucket{le="0.5"})", 1},
        {"quillpost_message_size_bytes_sum", 5000},
        {R"(quillpost_message_size_bytes_bucket{le="4096"})", 0},
        {R"(quillpost_message_size_bytes_bucket{le="16384"})", 1},
    };
    for (const auto& [series, value] : want) EXPECT_EQ(sample(t, series), value) << series;
    EXPECT_NE(t.find("# TYPE quillpost_relay_duration_seconds histogram"), std::string::npos);
    EXPECT_NE(t.find("# TYPE quillpost_sessions_open gauge"), std::string::npos);
}

TEST(HTTP, ParseRequestHead) {
    struct {
        const char* head;
        bool ok;
        const char* method;
        const char* path;
        const char* query;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/metrics", ""},
        {"GET /readyz?upstream=1 HTTP/1.0\r\n\r\n", true, "GET", "/readyz", "upstream=1"},
        {"POST /metrics HTTP/1.1\r\n\r\n", true, "POST", "/metrics", ""},
        {"GET /metrics\r\n\r\n", false, "", "", ""},            // HTTP/0.9
        {"GET /metrics HTTP/2.0\r\n\r\n", false, "", "", ""},   // not 1.x
        {"GET  /metrics HTTP/1.1\r\n\r\n", false, "", "", ""},  // empty target
        {"GET http://x/ HTTP/1.1\r\n\r\n", false, "", "", ""},  // absolute form
        {"get /metrics HTTP/1.1\r\n\r\n", false, "", "", ""},   // methods are upper case
        {"GET /a\x01 HTTP/1.1\r\n\r\n", false, "", "", ""},     // control byte in target
        {"\r\n\r\n", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = ParseRequestHead(c.head);
        ASSERT_EQ(r.has_value(), c.ok) << c.head;
        if (!c.ok) continue;
        EXPECT_EQ(r->Method, c.method);
        EXPECT_EQ(r->Path, c.path);
        EXPECT_EQ(r->Query, c.query);
    }
}

HTTPResponse run(const Endpoints& e, std::string path, std::string query) {
    asio::io_context ctx;
    HTTPResponse out;
    asio::co_spawn(ctx, e.Handle(std::move(path), std::move(query)),
                   [&](std::exception_ptr ex, HTTPResponse r) {
                       ASSERT_FALSE(ex);
                       out = std::move(r);
                   });
    ctx.run();
    return out;
}

asio::awaitable<Status> probeOK() {
    co_return Status{};
}
asio::awaitable<Status> probeFails() {
    co_return Fail("dial tcp 192.0.2.1:25: timed out");
}

TEST(Endpoints, Routes) {
    Metrics m;
    std::atomic<bool> ready{false};
    Endpoints e;
    e.Counters = &m;
    e.Ready = &ready;

    // Before the listener is up only liveness holds.
    EXPECT_EQ(run(e, "/livez", "").Status, 200);
    EXPECT_EQ(run(e, "/livez", "").Body, "ok");
    EXPECT_EQ(run(e, "/readyz", "").Status, 503);
    EXPECT_EQ(run(e, "/readyz", "upstream=1").Status, 503);
    ready = true;
    EXPECT_EQ(run(e, "/readyz", "").Status, 200);
    EXPECT_EQ(run(e, "/readyz", "").Body, "ok");
    // Asked for an upstream check without an upstream to check: not ready.
    EXPECT_EQ(run(e, "/readyz", "upstream=1").Status, 503);

    struct {
        std::function<asio::awaitable<Status>()> probe;
        const char* query;
        int status;
        const char* body;
    } cases[] = {
        {probeOK, "upstream=1", 200, "ok"},
        {probeOK, "x=y&upstream=true", 200, "ok"},
        {probeFails, "upstream=0", 200, "ok"},  // not asked: not probed
        {probeFails, "upstream=1", 503, "not ready: upstream: dial tcp 192.0.2.1:25: timed out\n"},
    };
    for (const auto& c : cases) {
        e.ProbeUpstream = c.probe;
        auto r = run(e, "/readyz", c.query);
        EXPECT_EQ(r.Status, c.status) << c.query;
        EXPECT_EQ(r.Body, c.body) << c.query;
    }
    EXPECT_EQ(*e.probes, 0);  // every probe gave its place back

    auto metricsPage = run(e, "/metrics", "");
    EXPECT_EQ(metricsPage.Status, 200);
    EXPECT_EQ(metricsPage.ContentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metricsPage.Body.find("quillpost_sessions_total 0"), std::string::npos);
    EXPECT_EQ(run(e, "/metrics/", "").Status, 404);
    EXPECT_EQ(run(e, "/", "").Status, 404);
}

// A live responder on loopback; `exchange` writes bytes and reads until the server closes.
struct LiveServer {
    asio::io_context ctx;
    std::thread th;
    unsigned short port = 0;

    explicit LiveServer(HTTPServer s) {
        s.Addr = "127.0.0.1:0";
        s.Handler = [](std::string path, std::string) -> asio::awaitable<HTTPResponse> {
            co_return HTTPResponse{200, "text/plain", "path " + path};
        };
        auto srv = std::make_shared<HTTPServer>(std::move(s));
        auto acc = srv->Listen(ctx.get_executor());
        EXPECT_TRUE(acc.has_value());
        port = acc->local_endpoint().port();
        asio::co_spawn(ctx, ServeHTTP(srv, std::move(*acc)), asio::detached);
        th = std::thread([this] { ctx.run(); });
    }
    ~LiveServer() {
        ctx.stop();
        th.join();
    }
    std::string exchange(const std::string& bytes, const char* from = "127.0.0.1") {
        asio::io_context c;
        asio::ip::tcp::socket sock(c, {asio::ip::make_address(from), 0});
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        if (!bytes.empty()) asio::write(sock, asio::buffer(bytes));
        std::string got;
        asio::error_code ec;
        asio::read(sock, asio::dynamic_buffer(got), ec);  // to the server's close
        return got;
    }
};

TEST(HTTP, ServesOneRequestPerConnection) {
    HTTPServer s;
    s.ReadTimeout = std::chrono::milliseconds(200);
    s.MaxRequestBytes = 256;
    LiveServer srv(s);

    std::string ok = srv.exchange("GET /readyz?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(ok,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\npath /readyz");
    EXPECT_TRUE(srv.exchange("HEAD / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
    EXPECT_NE(srv.exchange("PUT / HTTP/1.1\r\n\r\n").find("\r\nAllow: GET\r\n"), std::string::npos);
    EXPECT_TRUE(srv.exchange("hello\r\n\r\n").starts_with("HTTP/1.1 400 "));
    // A head that never ends within the bound: refused, even though more keeps coming.
    EXPECT_TRUE(srv.exchange("GET / HTTP/1.1\r\nX: " + std::string(1000, 'a'))
                    .starts_with("HTTP/1.1 431 "));
    // A client that says nothing, or never finishes its head, is closed at the deadline.
    EXPECT_EQ(srv.exchange(""), "");
    EXPECT_EQ(srv.exchange("GET / HTTP/1.1\r\n"), "");
}

// A few connections held open from one address do not keep other clients (the
// health checks) out: beyond the per-address bound, connections from that address
// are closed at once while others are still served.
TEST(HTTP, ConnectionsAreBoundedPerClientAddress) {
    HTTPServer s;
    s.ReadTimeout = std::chrono::milliseconds(3000);
    s.MaxConnections = 4;
    s.MaxConnectionsPerIP = 2;
    LiveServer srv(s);
    asio::io_context c;
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 2; ++i) {
        held.emplace_back(c);
        held.back().connect({asio::ip::make_address("127.0.0.1"), srv.port});
        asio::write(held.back(), asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    }
    const std::string probe = "GET /livez HTTP/1.1\r\n\r\n";
    EXPECT_EQ(srv.exchange(probe), "");  // a third from the same address: closed at once
    EXPECT_TRUE(srv.exchange(probe, "127.0.0.2").starts_with("HTTP/1.1 200 "));
    held.clear();
    // The places are given back as the held connections end.
    std::string again;
    for (int i = 0; i < 100 && !again.starts_with("HTTP/1.1 200 "); ++i) {
        again = srv.exchange(probe);
        if (!again.starts_with("HTTP/1.1 200 "))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200 ")) << again;
}

}  // namespace
}  // namespace quillpost::metrics
