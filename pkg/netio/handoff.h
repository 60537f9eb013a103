// Results computed on other threads (a password check, a name lookup, a token fetch)
// come back to the task waiting for them through that task's own event loop. Such a
// thread may finish after the loop has ended and been freed: a server that stops while a
// slow check still runs. Waking the task then would write into freed memory, and a
// task whose wake-up the other thread owned would keep its connection open until then.
// So the waiting task owns the wait (a timer of its own loop, ended with the loop), the
// other thread holds only the hand-off, and every loop has a gate that results pass
// only while it is open; the loop's owner closes it before freeing the loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace quillpost::netio {

// Whether results may still be posted to one event loop.
class LoopGate {
  public:
    // Runs f (which posts to the loop) only while the gate is open; a close waits for it.
    template <class F>
    void IfOpen(F&& f) {
        std::shared_lock lock(mu_);
        if (open_) std::forward<F>(f)();
    }
    void Close() {
        std::unique_lock lock(mu_);
        open_ = false;
    }

  private:
    std::shared_mutex mu_;
    bool open_ = true;
};

// The gate of the loop (execution context) ex belongs to. It closes by itself when the
// loop is destroyed, which covers loops whose owner never calls CloseLoop; an owner that
// frees a loop while other threads may still deliver closes it first, since the loop's
// own teardown is not safe against posts from other threads.
std::shared_ptr<LoopGate> GateOf(const asio::any_io_executor& ex);
void CloseLoop(asio::execution_context& ctx);

// One result on its way to one waiting task.
template <class T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
  public:
    Handoff(asio::any_io_executor ex, asio::steady_timer* timer)
        : ex_(asio::prefer(std::move(ex), asio::execution::outstanding_work.untracked)),
          gate_(GateOf(ex_)),
          timer_(timer) {}

    // From any thread. Does nothing once the task has stopped waiting or its loop has
    // closed.
    void Deliver(T value) {
        gate_->IfOpen([&] {
            asio::post(ex_, [self = this->shared_from_this(), v = std::move(value)]() mutable {
                if (!self->waiting_) return;
                self->value_ = std::move(v);
                self->timer_->cancel();
            });
        });
    }

    // For the waiting task, on its own loop: the result, if it came, and the end of
    // the wait (also when the task is destroyed in it, as its loop ends: a result
    // already on its way must not touch the timer).
    std::optional<T> Take() { return std::move(value_); }
    void StopWaiting() { waiting_ = false; }

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<LoopGate> gate_;
    // The members below are touched on the waiting task's loop only.
    asio::steady_timer* timer_;
    bool waiting_ = true;
    std::optional<T> value_;
};

// Calls start with a fresh hand-off (start passes it to whatever computes the result)
// and waits up to limit for its result; empty when none came in time.
template <class T, class Start>
asio::awaitable<std::optional<T>> AwaitHandoff(
    Start start,
    std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    if (limit == std::chrono::steady_clock::duration::max())
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    else
        timer.expires_after(limit);
    auto h = std::make_shared<Handoff<T>>(ex, &timer);
    struct leave {
        Handoff<T>& h;
        ~leave() { h.StopWaiting(); }
    } guard{*h};
    start(h);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return h->Take();
}

}  // namespace quillpost::netio
