// Deadlines for the operations of one connection. Racing a fresh timer against every
// read and write costs a timer, a cancellation group and an extra completion per
// operation; a connection has at most one operation waiting at a time, so one timer per
// connection does. Starting an operation only records its deadline; the timer is moved
// when the new deadline is earlier than the one it waits for, and when it fires before
// the recorded deadline it simply waits again.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>

namespace quillpost::netio {

class Watchdog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Watchdog(asio::any_io_executor ex);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Guards the operation about to start: it is cancelled (through slot()) once the
    // deadline has passed. Call before starting it, and disarm() when it has completed.
    void arm(Clock::time_point deadline);
    void disarm();

    // The cancellation slot to bind the guarded operation's completion token to.
    asio::cancellation_slot slot();

    // True when the last guarded operation was cancelled because its deadline passed.
    // An operation that completed on its own at the last moment keeps its own result;
    // callers check for operation_aborted together with this.
    bool expired() const;

    // Binds a completion token to this watchdog's cancellation slot.
    template <class Token>
    auto bind(Token&& token) {
        return asio::bind_cancellation_slot(slot(), std::forward<Token>(token));
    }

    struct State;  // internal

  private:
    // Shared with the timer's pending completion, which may run after this object is
    // gone (it then finds the state detached and does nothing).
    std::shared_ptr<State> st_;
};

}  // namespace quillpost::netio
