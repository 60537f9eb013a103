// The PROXY protocol (versions 1 and 2) in front of a session: a trusted load balancer
// tells us, before any SMTP byte, which client it is forwarding. Only the header is
// parsed here; the session decides whom to trust and reads the bytes.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/error.h"
#include "smtpd/transport.h"

namespace quillpost::smtpd {

// The first bytes of a version 2 header.
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// A version 1 header is at most this long, "\r\n" included.
inline constexpr std::size_t kProxyV1MaxLength = 107;
// A version 2 header's fixed part: signature, version/command, family, length.
inline constexpr std::size_t kProxyV2FixedLength = 16;

// What a header says: the client's address, or none when the balancer speaks for
// itself (v1 UNKNOWN, v2 LOCAL or an unspecified family), and then the connection's
// own address stands.
using ProxySource = std::optional<asio::ip::tcp::endpoint>;

// A whole version 1 line, "PROXY " through "\r\n".
Result<ProxySource> ParseProxyV1(std::string_view line);
// The length of the address block that follows a version 2 fixed part, or an error
// when the 16 bytes are no version 2 header.
Result<std::size_t> ProxyV2Length(std::string_view fixed);
// A whole version 2 header: the fixed part and its address block (TLVs are skipped).
Result<ProxySource> ParseProxyV2(std::string_view header);

// Reads exactly one header (either version) from the front of the connection and not a
// byte more, so that what follows (SMTP, or a TLS handshake) is left for the session.
asio::awaitable<Result<ProxySource>> ReadProxyHeader(Transport& conn, Clock::time_point deadline);

}  // namespace quillpost::smtpd
