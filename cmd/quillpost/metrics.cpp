// The operator's view of the relay: counters fed from the server's hooks and the relay
// policy, served with the health checks over HTTP when smtp_server.metrics_addr is set.
#include <fmt/format.h>

#include "app.h"
#include "smtp/engine.h"

namespace quillpost::app {

namespace {
// A readiness check must answer quickly; a delivery's own limits are minutes long.
constexpr std::chrono::seconds kProbeTimeout{5};
}  // namespace

void appState::initMetrics() {
    metrics::Metrics* m = counters.get();
    smtpd->OnSessionOpen = [m] { m->SessionOpened(); };
    smtpd->OnSessionClose = [m] { m->SessionClosed(); };
    smtpd->OnAuthRequiredRefusal = [m] { m->Refused(metrics::Refusal::Auth); };
    if (config.SMTPServerConfig.MetricsAddr.empty()) return;

    endpoints.Counters = m;
    endpoints.Ready = &listening;
    if (!config.SMTPClientConfig.getHostport().empty())
        endpoints.ProbeUpstream = [this] { return probeUpstream(); };
    smtpd->OnStart = [this](asio::any_io_executor ex) -> Status {
        auto http = std::make_shared<metrics::HTTPServer>();
        http->Addr = config.SMTPServerConfig.MetricsAddr;
        http->Handler = [this](std::string path, std::string query) {
            return endpoints.Handle(std::move(path), std::move(query));
        };
        auto acceptor = http->Listen(ex);
        if (!acceptor) return Wrap("Could not serve metrics: ", acceptor.error());
        log->Infof("serving metrics and health checks at {}", http->Addr);
        asio::co_spawn(ex, metrics::ServeHTTP(std::move(http), std::move(*acceptor)),
                       asio::detached);
        return {};
    };
}

asio::awaitable<Status> appState::probeUpstream() {
    smtp::Config& cfg = config.SMTPClientConfig;
    smtp::Timeouts limits;
    limits.Connect = kProbeTimeout;
    // The only command is the QUIT after the greeting: the answer is known by then, and
    // an upstream slow to take the goodbye must not hold the answer back for long.
    limits.Command = std::chrono::seconds(1);
    smtp::session s(co_await asio::this_coro::executor, limits);
    const auto deadline = smtp::session::clock::now() + kProbeTimeout;
    if (auto c = co_await s.connect(cfg.getHostport(), deadline); !c) co_return c;
    if (cfg.SSL)
        if (auto h = co_await s.handshake(cfg.getTLSClientConfig(), cfg.Host, deadline); !h)
            co_return h;
    if (auto g = co_await s.greeting(deadline); !g) co_return g;
    // The upstream answered; how it takes the goodbye does not change that.
    (void)co_await s.quit();
    co_return Status{};
}

}  // namespace quillpost::app
