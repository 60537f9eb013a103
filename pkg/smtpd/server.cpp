// Listening and the accept loop.
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "log/quote.h"
#include "netio/handoff.h"
#include "smtpd/rdns.h"
#include "smtpd/session.h"

namespace quillpost::smtpd {

namespace {

// Out of descriptors or memory: accepting again at once would only spin.
bool isResourceExhaustion(const asio::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// A failure of one pending connection, not of the listener: accept the next at once.
bool isTemporary(const asio::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    switch (ec.value()) {
        case ECONNABORTED:
        case ECONNRESET:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case ETIMEDOUT:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Each session's own strand. Over an io_context the strand is small enough to be held
// inside an any_io_executor without a heap copy each time the executor is passed on.
asio::any_io_executor sessionExecutor(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>())
        return asio::make_strand(*io);
    return asio::make_strand(ex);
}

// Live sessions, counted only when the Server sets a bound on them.
struct sessionCounts {
    std::mutex mu;
    int total = 0;
    std::unordered_map<std::string, int> perIP;
};

// Gives a session's places back when it ends, however it ends.
struct countGuard {
    std::shared_ptr<sessionCounts> counts;
    std::string ip;
    std::string clientIP;  // behind a PROXY balancer: the client's own, once admitted
    ~countGuard() {
        if (!counts) return;
        std::lock_guard lk(counts->mu);
        --counts->total;
        for (const std::string* key : {&ip, &clientIP}) {
            if (key->empty()) continue;
            auto it = counts->perIP.find(*key);
            if (it != counts->perIP.end() && --it->second <= 0) counts->perIP.erase(it);
        }
    }

    // A client a PROXY header names is held to the per-address bound under its own
    // address, as if it had connected directly.
    bool admit(const std::string& client, int bound) {
        if (!counts || bound <= 0) return true;
        std::lock_guard lk(counts->mu);
        int& k = counts->perIP[client];
        if (k >= bound) {
            if (k == 0) counts->perIP.erase(client);
            return false;
        }
        ++k;
        clientIP = client;
        return true;
    }
};

// Live sessions per event loop, for choosing where the next one runs. Counted on the
// accepting thread, released on the loop's own thread when the session ends.
struct loopLoads {
    explicit loopLoads(std::size_t n) : live(n) {}
    std::vector<std::atomic<int>> live;
    std::atomic<std::uint64_t> ended{0};  // sessions ended since the process started
};

struct loadGuard {
    std::shared_ptr<loopLoads> loads;
    std::size_t index = 0;
    loadGuard() = default;
    loadGuard(std::shared_ptr<loopLoads> l, std::size_t i) : loads(std::move(l)), index(i) {}
    loadGuard(loadGuard&& o) noexcept : loads(std::move(o.loads)), index(o.index) {}
    loadGuard& operator=(loadGuard&& o) noexcept {
        std::swap(loads, o.loads);
        std::swap(index, o.index);
        return *this;
    }
    ~loadGuard() {
        if (!loads) return;
        loads->live[index].fetch_sub(1, std::memory_order_relaxed);
        loads->ended.fetch_add(1, std::memory_order_relaxed);
    }
};

// Tells the application's OnSessionClose when a session ends, however it ends.
struct closeNotice {
    // Its own hold on the Server: the session's is gone by the time this runs, and so
    // may the accept loop's be when the server is shutting down.
    std::shared_ptr<const Server> srv;
    ~closeNotice() {
        if (srv->OnSessionClose) srv->OnSessionClose();
    }
};

asio::awaitable<void> runSession(std::shared_ptr<const Server> srv, asio::ip::tcp::socket sock,
                                 asio::ip::tcp::endpoint peer,
                                 std::shared_ptr<sessionCounts> counts, std::string ip,
                                 loadGuard load) {
    // Parameters live as long as the coroutine frame; the session's place is given
    // back when the session itself ends.
    loadGuard place = std::move(load);
    countGuard guard{std::move(counts), std::move(ip), {}};
    if (srv->OnSessionOpen) srv->OnSessionOpen();
    closeNotice notice{srv};
    const int perIP = srv->MaxSessionsPerIP;
    const Server* bounds = srv.get();  // the session holds the record as long as it runs
    session s(std::move(srv), std::move(sock), peer);
    s.AdmitProxied = [&guard, perIP, bounds](const std::string& client) {
        if (bounds->PerIPExempt) {
            asio::error_code bad;
            auto a = asio::ip::make_address(client, bad);
            if (!bad && bounds->PerIPExempt(a)) return true;
        }
        return guard.admit(client, perIP);
    };
    co_await s.serve();
}

asio::awaitable<void> refuseConnection(std::shared_ptr<const Server> srv,
                                       asio::ip::tcp::socket sock, asio::ip::tcp::endpoint peer) {
    Transport conn(std::move(sock));
    auto wait = std::chrono::nanoseconds(std::chrono::seconds(5));
    if (srv->Timeout.count() > 0 && srv->Timeout < wait) wait = srv->Timeout;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    if (!(srv->TLSConfig && srv->TLSListener)) {
        std::string reply = tooManyConnectionsReply(srv->Hostname);
        if (Debug.load(std::memory_order_relaxed)) {
            std::string ip;
            printRemote(peer, &ip);
            TraceLine(*srv, ip, "WROTE", reply);
        }
        reply += "\r\n";
        co_await conn.writeAll(asio::buffer(reply), deadline);
    }
    co_await conn.close(deadline);
}

}  // namespace

void Server::applyDefaults() {
    if (Addr.empty()) Addr = ":25";
    if (Appname.empty()) Appname = "smtpd";
    if (Hostname.empty()) {
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) == 0) Hostname = buf;
    }
    if (Timeout.count() == 0) Timeout = std::chrono::seconds(300);
}

Result<asio::ip::tcp::acceptor> Server::Listen(asio::any_io_executor ex) {
    applyDefaults();
    return ListenTCP(std::move(ex), Addr);
}

Result<ListenAddr> ResolveListenAddr(asio::any_io_executor ex, const std::string& Addr) {
    auto fail = [&](const std::string& why) {
        return Fail(fmt::format("listen tcp {}: {}", Addr, why));
    };
    auto colon = Addr.rfind(':');
    if (colon == std::string::npos || Addr.ends_with(']')) return fail("missing port in address");
    std::string host = Addr.substr(0, colon);
    std::string port = Addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return fail("too many colons in address");  // an IPv6 host needs its brackets
    if (host.find_first_of("[]") != std::string::npos) return fail("unexpected bracket in address");

    // A port is decimal digits up to 65535 or a service name. The resolver alone would
    // take "+25" or " 25" and cut 99999 down to 16 bits, so that a typing slip would
    // quietly listen somewhere nobody chose.
    if (port.empty()) return fail("missing port in address");
    auto flags = asio::ip::tcp::resolver::passive;
    const bool numeric = port.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        unsigned long n = 0;
        auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
        if (err != std::errc() || n > 65535) return fail("invalid port " + log::Quote(port));
        flags |= asio::ip::tcp::resolver::numeric_service;
    } else if (!std::isalpha(static_cast<unsigned char>(port.front())) ||
               port.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789-") != std::string::npos) {
        return fail("invalid port " + log::Quote(port));
    }

    // The resolver takes a C string and would listen on whatever precedes a NUL byte.
    if (host.find('\0') != std::string::npos) return fail("lookup " + host + ": no such host");
    asio::ip::tcp::resolver resolver(ex);
    asio::error_code ec;
    auto results = resolver.resolve(host, port, flags, ec);
    if (ec) {
        const bool service = ec == asio::error::service_not_found || (host.empty() && !numeric);
        return fail(fmt::format("{}: {}", service ? "lookup port " + port : "lookup " + host,
                                SystemText(ec)));
    }
    if (results.empty()) return fail("no address");
    ListenAddr out;
    if (host.empty()) {
        // Every IPv4 and IPv6 address at once through one dual-stack socket; IPv4 alone
        // where the host has no IPv6.
        const asio::ip::port_type portNum = results.begin()->endpoint().port();
        out.AnyHost = true;
        out.Endpoints = {{asio::ip::address_v6::any(), portNum},
                         {asio::ip::address_v4::any(), portNum}};
    } else {
        for (const auto& entry : results) out.Endpoints.push_back(entry.endpoint());
    }
    return out;
}

Result<asio::ip::tcp::acceptor> ListenTCP(asio::any_io_executor ex, const std::string& Addr) {
    auto where = ResolveListenAddr(ex, Addr);
    if (!where) return std::unexpected(where.error());
    auto because = [](std::string_view step, const asio::error_code& ec) {
        return fmt::format("{}: {}", step, SystemText(ec));
    };
    std::string failed;  // the failing step's text
    auto bindListen = [&](const asio::ip::tcp::endpoint& ep,
                          bool dualStack) -> std::optional<asio::ip::tcp::acceptor> {
        asio::ip::tcp::acceptor acc(ex);
        asio::error_code err;
        acc.open(ep.protocol(), err);
        if (err) {
            failed = because("socket", err);
            return std::nullopt;
        }
        asio::error_code optErr;
        if (dualStack) acc.set_option(asio::ip::v6_only(false), optErr);
        acc.set_option(asio::socket_base::reuse_address(true), optErr);
        acc.bind(ep, err);
        if (err) {
            failed = because("bind", err);
            return std::nullopt;
        }
        acc.listen(asio::socket_base::max_listen_connections, err);
        if (err) {
            failed = because("listen", err);
            return std::nullopt;
        }
        return acc;
    };
    for (const auto& ep : where->Endpoints) {
        if (auto acc = bindListen(ep, where->AnyHost && ep.address().is_v6()))
            return std::move(*acc);
    }
    return Fail(fmt::format("listen tcp {}: {}", Addr, failed));
}

namespace {
asio::awaitable<Status> serveSessions(std::shared_ptr<const Server> srv,
                                      asio::ip::tcp::acceptor acceptor,
                                      std::vector<asio::any_io_executor> sessionExecutors,
                                      std::shared_ptr<loopLoads> loads);
}  // namespace

asio::awaitable<Status> Server::Serve(asio::ip::tcp::acceptor acceptor,
                                      std::vector<asio::any_io_executor> sessionExecutors) {
    applyDefaults();
    // Sessions share this read-only copy, so they never depend on the caller's record.
    auto loads =
        sessionExecutors.empty() ? nullptr : std::make_shared<loopLoads>(sessionExecutors.size());
    co_return co_await serveSessions(std::make_shared<const Server>(*this), std::move(acceptor),
                                     std::move(sessionExecutors), std::move(loads));
}

namespace {

asio::awaitable<Status> serveSessions(std::shared_ptr<const Server> srv,
                                      asio::ip::tcp::acceptor acceptor,
                                      std::vector<asio::any_io_executor> sessionExecutors,
                                      std::shared_ptr<loopLoads> loads) {
    auto ex = acceptor.get_executor();
    std::shared_ptr<sessionCounts> counts;
    if (srv->MaxSessions > 0 || srv->MaxSessionsPerIP > 0)
        counts = std::make_shared<sessionCounts>();
    std::chrono::milliseconds backoff{0};
    if (srv->OnListening) srv->OnListening();
    for (;;) {
        asio::any_io_executor target;
        std::size_t loop = 0;
        if (sessionExecutors.empty()) {
            target = sessionExecutor(ex);
        } else {
            // The first loop (the accepting thread's own) keeps the session unless another
            // has at least two fewer: handing a session to another thread costs a wake-up
            // of that thread, and a client that sends one message after another overlaps
            // its next connection with the last one's end. Under load sessions spread
            // evenly.
            for (std::size_t i = 1; i < loads->live.size(); ++i)
                if (loads->live[i].load(std::memory_order_relaxed) + (loop == 0 ? 1 : 0) <
                    loads->live[loop].load(std::memory_order_relaxed))
                    loop = i;
            target = sessionExecutors[loop];
        }
        // accept reports the peer's address itself: no getpeername per connection.
        asio::ip::tcp::endpoint peer;
        auto [ec, sock] = co_await acceptor.async_accept(target, peer, kTok);
        if (!ec) {
            backoff = std::chrono::milliseconds(0);
            asio::error_code ignored;
            sock.set_option(asio::ip::tcp::no_delay(true), ignored);
            auto sessionEx = sock.get_executor();
            std::shared_ptr<sessionCounts> held;
            std::string ip;
            if (counts) {
                printRemote(peer, &ip);
                // A trusted load balancer carries many clients on its one address: the
                // per-address bound would cap them all together, so it applies to each
                // client under the address its PROXY header names instead.
                bool unbounded = false;
                if (srv->ProxyTrusted || srv->PerIPExempt) {
                    const auto a = plainAddress(peer.address());
                    unbounded = (srv->ProxyTrusted && srv->ProxyTrusted(a)) ||
                                (srv->PerIPExempt && srv->PerIPExempt(a));
                }
                bool refused = false;
                {
                    std::lock_guard lk(counts->mu);
                    // Addresses the bound leaves out are not counted under it at all: a
                    // client whose PROXY header names the balancer's own address must not
                    // find the balancer's sessions counted against it.
                    const bool counted = srv->MaxSessionsPerIP > 0 && !unbounded;
                    auto mine = counted ? counts->perIP.find(ip) : counts->perIP.end();
                    refused =
                        (srv->MaxSessions > 0 && counts->total >= srv->MaxSessions) ||
                        (mine != counts->perIP.end() && mine->second >= srv->MaxSessionsPerIP);
                    if (!refused) {
                        ++counts->total;
                        if (counted)
                            ++counts->perIP[ip];
                        else
                            ip.clear();
                    }
                }
                if (refused) {
                    if (srv->SessionRefused) srv->SessionRefused(printRemote(peer, nullptr));
                    asio::co_spawn(sessionEx, refuseConnection(srv, std::move(sock), peer),
                                   asio::detached);
                    continue;
                }
                held = counts;
            }
            loadGuard load;
            if (loads) {
                loads->live[loop].fetch_add(1, std::memory_order_relaxed);
                load = loadGuard{loads, loop};
            }
            asio::co_spawn(sessionEx,
                           runSession(srv, std::move(sock), peer, std::move(held), std::move(ip),
                                      std::move(load)),
                           asio::detached);
            continue;
        }
        if (isResourceExhaustion(ec)) {
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            asio::steady_timer timer(ex, backoff);
            co_await timer.async_wait(kTok);
            continue;
        }
        if (isTemporary(ec)) continue;
        asio::error_code ignored;
        std::string where = fmt::format("{}", srv->Addr);
        auto local = acceptor.local_endpoint(ignored);
        if (!ignored) where = printRemote(local, nullptr);
        acceptor.close(ignored);
        co_return Fail(fmt::format("accept tcp {}: {}", where, SystemText(ec)));
    }
}

}  // namespace

// Every relayed message holds a client connection and an upstream connection at once,
// so the usual soft limit of 1024 descriptors would cap the server near 500 sessions.
// Raise it to the hard limit the system grants; a failure leaves it as it was.
static void raiseDescriptorLimit() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

namespace {

// The allocator keeps what ended sessions freed in its arenas, for its own reuse: after
// a burst (a crowd of clients, a scan of failed TLS handshakes, each of which holds
// tens of kilobytes) the process would stay near its peak size long after, and creep
// up with every burst. Every 30 seconds in which many sessions ended, the free pages
// are given back to the system; a trim takes a few milliseconds.
asio::awaitable<void> giveBackMemory(std::shared_ptr<loopLoads> loads) {
    constexpr auto kEvery = std::chrono::seconds(30);
    constexpr std::uint64_t kSessions = 256;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t trimmedAt = 0;
    for (;;) {
        timer.expires_after(kEvery);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::uint64_t ended = loads->ended.load(std::memory_order_relaxed);
        if (ended - trimmedAt < kSessions) continue;
        trimmedAt = ended;
        ::malloc_trim(0);
    }
}

// Runs one event loop until it is stopped. A loop with one or two live sessions is
// bound by latency, not by CPU: each of its sessions waits for one reply after another
// (the client's next command, the upstream's answer), and on a virtual machine a thread
// that has gone to sleep takes tens of microseconds to wake, about as long as a
// loopback peer takes to answer. Such a loop looks for new events for a short while
// before it sleeps (an idle server spins once, then sleeps until something comes). A
// busier loop sleeps at once: there the CPU is better left to the peers and to the
// other loops.
void runLoop(asio::io_context& c, const std::atomic<int>* live) {
    using std::chrono::steady_clock;
    constexpr auto kSpin = std::chrono::microseconds(50);
    constexpr int kSpinSessions = 2;
    while (!c.stopped()) {
        if (!live || live->load(std::memory_order_relaxed) > kSpinSessions) {
            c.run_one();
            continue;
        }
        if (c.poll()) continue;
        std::size_t ran = 0;
        for (const auto until = steady_clock::now() + kSpin;
             ran == 0 && !c.stopped() && steady_clock::now() < until;) {
            // Lets anything else that is ready on this core run first: the spin is
            // meant to use idle time only.
            sched_yield();
            ran = c.poll();
        }
        // Nothing came: sleep until something does (an idle loop wakes for nothing).
        if (ran == 0) c.run_one();
    }
}

}  // namespace

Status Server::ListenAndServe() {
    applyDefaults();
    raiseDescriptorLimit();
    // One io_context per thread: a session's handlers always run on the thread that
    // accepted it, with no locking and no hand-offs between threads on its path. The
    // first context also carries the listener and the application's own services.
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> ctxs;
    std::vector<asio::any_io_executor> sessionExecutors;
    for (unsigned i = 0; i < n; ++i) {
        ctxs.push_back(std::make_unique<asio::io_context>(1));
        sessionExecutors.push_back(ctxs.back()->get_executor());
        // Makes the loop's poller now rather than with its first session, so the
        // descriptors a running server holds stay the same from the start.
        { asio::steady_timer warm(*ctxs.back()); }
    }
    asio::io_context& ctx = *ctxs.front();
    // The relay's own port first: when it cannot be had, its error is the one line after
    // the start line, with nothing of the application's services in between.
    auto acceptor = Listen(ctx.get_executor());
    if (!acceptor) return std::unexpected(acceptor.error());
    if (OnStart)
        if (auto st = OnStart(ctx.get_executor()); !st) return st;
    Status result = Fail("accept loop ended");
    using workGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<workGuard> idle;  // keeps contexts without sessions running
    for (auto& c : ctxs) idle.emplace_back(c->get_executor());
    auto loads = std::make_shared<loopLoads>(n);
    asio::co_spawn(ctx,
                   serveSessions(std::make_shared<const Server>(*this), std::move(*acceptor),
                                 std::move(sessionExecutors), loads),
                   [&](std::exception_ptr e, Status st) {
                       result = e ? Fail("accept loop failed") : std::move(st);
                       for (auto& c : ctxs) c->stop();
                   });
    asio::co_spawn(ctx, giveBackMemory(loads), asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i)
        threads.emplace_back([c = ctxs[i].get(), l = &loads->live[i]] { runLoop(*c, l); });
    runLoop(ctx, &loads->live[0]);
    for (auto& t : threads) t.join();
    // Password checks, name lookups and token fetches still running on other threads
    // must not deliver into the loops once they are freed, below.
    for (auto& c : ctxs) netio::CloseLoop(*c);
    return result;
}

}  // namespace quillpost::smtpd
