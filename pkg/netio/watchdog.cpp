#include "netio/watchdog.h"

namespace quillpost::netio {

struct Watchdog::State {
    explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point waitingFor = Clock::time_point::max();
    unsigned generation = 0;  // tells a stale timer completion from the current wait
    bool active = false;      // a guarded operation is running
    bool expired = false;
    bool waiting = false;     // the timer has a wait outstanding
    bool detached = false;    // the Watchdog is gone
};

namespace {

void startWait(const std::shared_ptr<Watchdog::State>& st, Watchdog::Clock::time_point at);

void onTimer(const std::shared_ptr<Watchdog::State>& st, unsigned generation,
             const asio::error_code& ec) {
    if (st->detached || generation != st->generation) return;
    st->waiting = false;
    if (ec == asio::error::operation_aborted || !st->active) return;
    if (Watchdog::Clock::now() < st->deadline) {
        // The operation that set this wait finished and a later one moved the deadline.
        startWait(st, st->deadline);
        return;
    }
    st->expired = true;
    st->signal.emit(asio::cancellation_type::terminal);
}

void startWait(const std::shared_ptr<Watchdog::State>& st, Watchdog::Clock::time_point at) {
    ++st->generation;
    st->timer.expires_at(at);
    st->waitingFor = at;
    st->waiting = true;
    st->timer.async_wait(
        [st, g = st->generation](const asio::error_code& ec) { onTimer(st, g, ec); });
}

}  // namespace

Watchdog::Watchdog(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

Watchdog::~Watchdog() {
    st_->detached = true;
    st_->timer.cancel();
}

void Watchdog::arm(Clock::time_point deadline) {
    st_->deadline = deadline;
    st_->active = true;
    st_->expired = false;
    if (deadline == Clock::time_point::max()) return;
    if (!st_->waiting || deadline < st_->waitingFor) startWait(st_, deadline);
}

void Watchdog::disarm() { st_->active = false; }

asio::cancellation_slot Watchdog::slot() { return st_->signal.slot(); }

bool Watchdog::expired() const { return st_->expired; }

}  // namespace quillpost::netio
