// Results from other threads: the faults to catch are a result lost or delivered twice,
// a wait that outlives its limit, and, above all, a thread that finishes after the
// waiting task's loop has been freed and writes into it (the sanitizer build reports
// that), or holds the task, and with it the task's connection, until it finishes.
#include "netio/handoff.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <future>
#include <string>
#include <thread>

namespace quillpost::netio {
namespace {

using namespace std::chrono_literals;

TEST(Handoff, ResultFromAnotherThreadReachesTheTask) {
    asio::io_context ctx;
    asio::thread_pool pool(2);
    std::optional<std::string> got;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            got = co_await AwaitHandoff<std::string>([&](auto h) {
                asio::post(pool, [h] {
                    std::this_thread::sleep_for(20ms);
                    h->Deliver("mail.example.");
                });
            });
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(got, "mail.example.");
}

TEST(Handoff, WaitEndsAtItsLimitAndALateResultIsDropped) {
    asio::io_context ctx;
    std::shared_ptr<Handoff<int>> kept;
    std::optional<int> got = 7;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            got = co_await AwaitHandoff<int>([&](auto h) { kept = h; }, 50ms);
            // The task goes on waiting for other things on the same loop; a result that
            // comes now must not wake or change anything.
            kept->Deliver(42);
            asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
            co_await t.async_wait(asio::use_awaitable);
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// The loop ends and is freed while the other thread still works; the thread delivers
// afterwards. Both ways a loop can end: its owner closes it first (the server does), or
// it is simply destroyed.
TEST(Handoff, LoopFreedBeforeTheResultComes) {
    for (const bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "closed, then freed" : "freed");
        auto ctx = std::make_unique<asio::io_context>();
        std::promise<std::shared_ptr<Handoff<std::string>>> handed;
        std::promise<void> release;
        // Stands for the task's connection: it must go when the loop goes, not when the
        // other thread is done.
        auto connection = std::make_shared<int>(0);
        std::weak_ptr<int> watch = connection;
        asio::co_spawn(
            *ctx,
            [&, connection = std::move(connection)]() -> asio::awaitable<void> {
                (void)co_await AwaitHandoff<std::string>(
                    [&](auto h) { handed.set_value(h); });
                ADD_FAILURE() << "the task was woken after its loop ended";
                (void)connection;
            },
            asio::detached);
        ctx->run_for(20ms);
        std::thread worker([h = handed.get_future().get(), wait = release.get_future()]() mutable {
            wait.wait();
            h->Deliver("late.example.");
        });
        if (closeFirst) CloseLoop(*ctx);
        ctx.reset();
        EXPECT_TRUE(watch.expired());
        release.set_value();
        worker.join();
    }
}

}  // namespace
}  // namespace quillpost::netio
