#include "smtpd/transport.h"

#include "netio/send.h"


namespace quillpost::smtpd {

namespace {

// Runs one operation under the connection's watchdog; a passed deadline cancels it and
// is reported as timed_out. op(token) starts the operation.
template <class Op>
asio::awaitable<std::pair<asio::error_code, std::size_t>> guardedN(netio::Watchdog& wd,
                                                                   Clock::time_point deadline,
                                                                   Op op) {
    if (deadline == kNoDeadline) {
        auto r = co_await op(kTok);
        co_return std::pair{std::get<0>(r), std::get<1>(r)};
    }
    if (deadline <= Clock::now()) co_return std::pair{asio::error_code(asio::error::timed_out), 0};
    wd.arm(deadline);
    auto r = co_await op(wd.bind(kTok));
    wd.disarm();
    if (std::get<0>(r) == asio::error::operation_aborted && wd.expired())
        co_return std::pair{asio::error_code(asio::error::timed_out), 0};
    co_return std::pair{std::get<0>(r), std::get<1>(r)};
}

template <class Op>
asio::awaitable<asio::error_code> guarded(netio::Watchdog& wd, Clock::time_point deadline, Op op) {
    if (deadline == kNoDeadline) {
        auto r = co_await op(kTok);
        co_return std::get<0>(r);
    }
    if (deadline <= Clock::now()) co_return asio::error::timed_out;
    wd.arm(deadline);
    auto r = co_await op(wd.bind(kTok));
    wd.disarm();
    if (std::get<0>(r) == asio::error::operation_aborted && wd.expired())
        co_return asio::error::timed_out;
    co_return std::get<0>(r);
}

}  // namespace

asio::awaitable<std::pair<asio::error_code, std::size_t>> Transport::readSome(
    asio::mutable_buffer buf, Clock::time_point deadline) {
    if (ended_) co_return std::pair<asio::error_code, std::size_t>{asio::error::eof, 0};
    std::pair<asio::error_code, std::size_t> r;
    if (tls_) {
        r = co_await guardedN(
            wd_, deadline, [this, buf](auto token) { return tls_->async_read_some(buf, token); });
    } else {
        r = co_await guardedN(wd_, deadline,
                              [this, buf](auto token) { return sock_.async_read_some(buf, token); });
    }
    // A TLS peer that drops the connection without close_notify has ended the stream
    // just as surely as one that closes cleanly: the FIN has been consumed, so a second
    // read would wait for its deadline instead of failing at once.
    if (r.first == asio::error::eof || r.first == asio::ssl::error::stream_truncated)
        ended_ = true;
    co_return r;
}

std::size_t Transport::readArrived(asio::mutable_buffer buf) {
    if (tls_ || ended_) return 0;
    asio::error_code ec;
    const std::size_t ready = sock_.available(ec);
    if (ec || ready == 0) return 0;
    const std::size_t n = sock_.read_some(asio::buffer(buf, ready), ec);
    return ec ? 0 : n;
}

asio::awaitable<asio::error_code> Transport::writeAll(asio::const_buffer buf,
                                                      Clock::time_point deadline) {
    // A write that failed or was cut off at its deadline may have left part of a reply
    // (or of a TLS record, with the stream's own write lock held) on the wire: a later
    // write would corrupt the stream, or wait out its whole deadline for a client that
    // has stopped reading, once per command it had queued. Every later write fails at
    // once with the same error; reads go on, so the session still ends as soon as its
    // client has gone or stayed silent for Timeout.
    if (writeFailed_) co_return writeFailed_;
    std::pair<asio::error_code, std::size_t> r;
    if (tls_) {
        r = co_await guardedN(wd_, deadline, [this, buf](auto token) {
            return asio::async_write(*tls_, buf, token);
        });
    } else {
        if (deadline != kNoDeadline && deadline <= Clock::now()) co_return asio::error::timed_out;
        asio::error_code ec;
        const std::size_t now = netio::SendNow(sock_, buf, ec);
        if (ec) {
            writeFailed_ = ec;
            co_return ec;
        }
        if (now == buf.size()) co_return ec;
        buf += now;
        r = co_await guardedN(wd_, deadline, [this, buf](auto token) {
            return asio::async_write(sock_, buf, token);
        });
    }
    if (r.first) writeFailed_ = r.first;
    co_return r.first;
}

asio::awaitable<asio::error_code> Transport::handshake(asio::ssl::context& ctx,
                                                       Clock::time_point deadline,
                                                       bool closeNotify) {
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(sock_, ctx);
    auto ec = co_await guarded(wd_, deadline, [this](auto token) {
        return tls_->async_handshake(asio::ssl::stream_base::server, token);
    });
    if (ec) {
        tls_.reset();
        // A peer that closed or reset the connection during the handshake has ended the
        // stream: the 403 is still attempted, but the next read must fail at once, not
        // wait for a readiness notice the poller will never give again.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
            ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
            ended_ = true;
    } else {
        closeNotify_ = closeNotify;
    }
    co_return ec;
}

asio::awaitable<void> Transport::close(Clock::time_point alertDeadline) {
    if (tls_ && closeNotify_ && !writeFailed_ && sock_.is_open()) {
        co_await guarded(wd_, alertDeadline,
                      [this](auto token) { return tls_->async_shutdown(token); });
    }
    asio::error_code ignored;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    tls_.reset();
}

}  // namespace quillpost::smtpd
