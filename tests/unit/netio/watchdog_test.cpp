// The connection watchdog: one timer serves every operation of a connection, so the
// faults to catch are a stale expiry cancelling a later operation, a moved-up deadline
// that is never enforced, and a composed operation that outlives its cancellation.
#include "netio/watchdog.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillpost::netio {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = Watchdog::Clock;
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

struct Pair {
    explicit Pair(asio::io_context& ctx) : a(ctx), b(ctx) {
        tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        a.connect(acc.local_endpoint());
        b = acc.accept();
    }
    tcp::socket a, b;
};

// Reads once from s under the watchdog; returns the error and whether it expired.
asio::awaitable<std::pair<asio::error_code, bool>> guardedRead(tcp::socket& s, Watchdog& wd,
                                                               Clock::time_point deadline) {
    char buf[64];
    wd.arm(deadline);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), wd.bind(kTok));
    wd.disarm();
    (void)n;
    co_return std::pair{ec, wd.expired()};
}

void writeAfter(asio::io_context& ctx, tcp::socket& s, std::chrono::milliseconds delay) {
    auto t = std::make_shared<asio::steady_timer>(ctx, delay);
    t->async_wait([t, &s](asio::error_code) { asio::write(s, asio::buffer("x", 1)); });
}

TEST(Watchdog, DeadlinesMoveBothWaysBetweenOperations) {
    struct Case {
        const char* name;
        std::chrono::milliseconds first;   // deadline of a read answered at once
        std::chrono::milliseconds second;  // deadline of the next read
        std::optional<std::chrono::milliseconds> answerAfter;  // the peer's next write
        bool wantExpired;
    };
    const Case cases[] = {
        // The timer set for the first read fires during the second, whose own deadline
        // is far off: it must wait again, not cancel.
        {"later deadline survives the earlier timer", 100ms, 10s, 700ms, false},
        // The second deadline is earlier than the one the timer waits for.
        {"earlier deadline is enforced", 20s, 150ms, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        Pair p(ctx);
        Watchdog wd(ctx.get_executor());
        std::optional<std::pair<asio::error_code, bool>> first, second;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                asio::write(p.b, asio::buffer("x", 1));
                first = co_await guardedRead(p.a, wd, Clock::now() + c.first);
                if (c.answerAfter) writeAfter(ctx, p.b, *c.answerAfter);
                second = co_await guardedRead(p.a, wd, Clock::now() + c.second);
            },
            asio::detached);
        ctx.run_for(8s);
        ASSERT_TRUE(first && second);
        EXPECT_FALSE(first->first) << first->first.message();
        EXPECT_FALSE(first->second);
        EXPECT_EQ(second->second, c.wantExpired);
        if (c.wantExpired)
            EXPECT_EQ(second->first, asio::error::operation_aborted);
        else
            EXPECT_FALSE(second->first) << second->first.message();
    }
}

TEST(Watchdog, ExpiryStopsAComposedWriteToAPeerThatNeverReads) {
    asio::io_context ctx;
    Pair p(ctx);
    Watchdog wd(ctx.get_executor());
    std::vector<char> big(64 << 20, 'a');  // far more than the socket buffers hold
    std::optional<asio::error_code> result;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            wd.arm(Clock::now() + 200ms);
            auto [ec, n] = co_await asio::async_write(p.a, asio::buffer(big), wd.bind(kTok));
            wd.disarm();
            EXPECT_LT(n, big.size());
            result = ec;
        },
        asio::detached);
    ctx.run_for(8s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted);
    EXPECT_TRUE(wd.expired());
}

TEST(Watchdog, DestroyedWithItsTimerPendingLeavesNothingBehind) {
    asio::io_context ctx;
    {
        Watchdog wd(ctx.get_executor());
        wd.arm(Clock::now() + 50ms);
        wd.disarm();
    }
    // The cancelled wait completes after the watchdog is gone; the context then runs dry.
    ctx.run_for(2s);
    EXPECT_TRUE(ctx.stopped());
}

}  // namespace
}  // namespace quillpost::netio
