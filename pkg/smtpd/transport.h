// The byte transport under one session: a TCP connection, or TLS over it once the
// session is upgraded (or from the first byte on the TLS listener). The dialogue is
// written once against this type; every operation carries its own absolute deadline
// and reports a passed deadline as asio::error::timed_out.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "netio/watchdog.h"

namespace quillpost::smtpd {

using Clock = std::chrono::steady_clock;
// Session paths never throw: every completion comes back as an error code.
inline constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// No deadline at all (a negative Timeout).
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

class Transport {
  public:
    explicit Transport(asio::ip::tcp::socket sock)
        : sock_(std::move(sock)), wd_(sock_.get_executor()) {}

    asio::ip::tcp::socket& socket() { return sock_; }
    bool isTLS() const { return tls_ != nullptr; }

    // Once the peer's end of stream has been read, every later read reports it at once:
    // the poller gives no second notice of a FIN already consumed, so a read posted after
    // it would otherwise wait out its whole deadline.
    asio::awaitable<std::pair<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf,
                                                                       Clock::time_point deadline);
    // Plain connections only: copies bytes that have already arrived into buf without
    // waiting, and returns how many (0 when none are there, or on any error, which the
    // next read reports).
    std::size_t readArrived(asio::mutable_buffer buf);
    asio::awaitable<asio::error_code> writeAll(asio::const_buffer buf, Clock::time_point deadline);

    // Runs the server side of a TLS handshake over the TCP connection. On success all
    // further traffic is encrypted; on failure the transport stays plain. closeNotify
    // says whether closing sends the TLS closure alert (TLS listener) or simply drops
    // the TCP connection (STARTTLS upgrade).
    asio::awaitable<asio::error_code> handshake(asio::ssl::context& ctx, Clock::time_point deadline,
                                                bool closeNotify);

    // Ends the connection; a TLS listener session first sends its closure alert, bounded
    // by the given deadline.
    asio::awaitable<void> close(Clock::time_point alertDeadline);

  private:
    asio::ip::tcp::socket sock_;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    bool closeNotify_ = false;
    bool ended_ = false;  // the peer's end of stream has been read
    asio::error_code writeFailed_;  // the first failed write; the stream is unusable for writing
    netio::Watchdog wd_;
};

}  // namespace quillpost::smtpd
