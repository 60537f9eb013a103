#include "netio/send.h"

#include <sys/socket.h>

#include <cerrno>

namespace quillpost::netio {

std::size_t SendNow(asio::ip::tcp::socket& sock, asio::const_buffer buf, asio::error_code& ec) {
    ec.clear();
    std::size_t sent = 0;
    while (sent < buf.size()) {
        // MSG_DONTWAIT whatever mode the descriptor is in; MSG_NOSIGNAL: a peer that has
        // gone is an error to report, not a signal that ends the process.
        const ssize_t n = ::send(sock.native_handle(), static_cast<const char*>(buf.data()) + sent,
                                 buf.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            ec = asio::error_code(errno, asio::error::get_system_category());
        break;
    }
    return sent;
}

}  // namespace quillpost::netio
