#include "smtpd/transport.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace quillpost::smtpd {

using namespace asio::experimental::awaitable_operators;

namespace {
}  // namespace

asio::awaitable<asio::error_code> Transport::waitReadable(Clock::time_point deadline) {
    if (tls_) co_return asio::error_code{};
    if (deadline == kNoDeadline) {
        auto [ec] = co_await sock_.async_wait(asio::ip::tcp::socket::wait_read, kTok);
        co_return ec;
    }
    if (deadline <= Clock::now()) co_return asio::error::timed_out;
    asio::steady_timer timer(sock_.get_executor(), deadline);
    auto r = co_await (sock_.async_wait(asio::ip::tcp::socket::wait_read, kTok) ||
                       timer.async_wait(kTok));
    if (r.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(r));
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> Transport::readSome(
    asio::mutable_buffer buf, Clock::time_point deadline) {
    if (deadline == kNoDeadline) {
        auto [ec, n] = tls_ ? co_await tls_->async_read_some(buf, kTok)
                            : co_await sock_.async_read_some(buf, kTok);
        co_return std::pair{ec, n};
    }
    if (deadline <= Clock::now()) co_return std::pair{asio::error_code(asio::error::timed_out), 0};
    asio::steady_timer timer(sock_.get_executor(), deadline);
    auto op = tls_ ? tls_->async_read_some(buf, kTok) : sock_.async_read_some(buf, kTok);
    auto r = co_await (std::move(op) || timer.async_wait(kTok));
    if (r.index() == 1) co_return std::pair{asio::error_code(asio::error::timed_out), 0};
    auto [ec, n] = std::get<0>(r);
    co_return std::pair{ec, n};
}

asio::awaitable<asio::error_code> Transport::writeAll(asio::const_buffer buf,
                                                      Clock::time_point deadline) {
    if (deadline == kNoDeadline) {
        auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, buf, kTok)
                            : co_await asio::async_write(sock_, buf, kTok);
        co_return ec;
    }
    if (deadline <= Clock::now()) co_return asio::error::timed_out;
    asio::steady_timer timer(sock_.get_executor(), deadline);
    auto op = tls_ ? asio::async_write(*tls_, buf, kTok) : asio::async_write(sock_, buf, kTok);
    auto r = co_await (std::move(op) || timer.async_wait(kTok));
    if (r.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(r));
}

asio::awaitable<asio::error_code> Transport::handshake(asio::ssl::context& ctx,
                                                       Clock::time_point deadline,
                                                       bool closeNotify) {
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(sock_, ctx);
    asio::error_code ec;
    if (deadline == kNoDeadline) {
        std::tie(ec) = co_await tls_->async_handshake(asio::ssl::stream_base::server, kTok);
    } else if (deadline <= Clock::now()) {
        ec = asio::error::timed_out;
    } else {
        asio::steady_timer timer(sock_.get_executor(), deadline);
        auto r = co_await (tls_->async_handshake(asio::ssl::stream_base::server, kTok) ||
                           timer.async_wait(kTok));
        ec = r.index() == 1 ? asio::error_code(asio::error::timed_out)
                            : std::get<0>(std::get<0>(r));
    }
    if (ec) {
        tls_.reset();
    } else {
        closeNotify_ = closeNotify;
    }
    co_return ec;
}

asio::awaitable<void> Transport::close(Clock::time_point alertDeadline) {
    if (tls_ && closeNotify_ && sock_.is_open()) {
        asio::steady_timer timer(sock_.get_executor(), alertDeadline);
        co_await (tls_->async_shutdown(kTok) || timer.async_wait(kTok));
    }
    asio::error_code ignored;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    tls_.reset();
}

}  // namespace quillpost::smtpd
