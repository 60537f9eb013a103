// Writing without a trip through the event loop. A reply or command is small and the
// socket almost always has room for it: handing it to an asynchronous write still costs
// a posted completion and a poll of the event loop before the writer resumes. Sending
// at once and leaving only what did not fit to the asynchronous write spares both.
#pragma once

#include <asio.hpp>
#include <cstddef>

namespace quillpost::netio {

// Sends as much of buf as the socket takes now, without waiting. Returns the bytes
// sent; ec is set only for a failure of the connection (a full socket buffer or an
// interrupted call is not one: fewer bytes are sent and ec stays clear).
std::size_t SendNow(asio::ip::tcp::socket& sock, asio::const_buffer buf, asio::error_code& ec);

}  // namespace quillpost::netio
