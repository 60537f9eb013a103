#include "smtpd/proxy.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

namespace quillpost::smtpd {

namespace {

std::unexpected<Error> bad(std::string_view why) {
    return Fail(fmt::format("malformed PROXY header: {}", why));
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find(' ', i);
        if (j == s.npos) j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::optional<uint16_t> parsePort(std::string_view s) {
    // Decimal without sign or leading zeros, as the protocol writes it.
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

}  // namespace

Result<ProxySource> ParseProxyV1(std::string_view line) {
    if (line.size() > kProxyV1MaxLength) return bad("line too long");
    if (!line.starts_with("PROXY ")) return bad("no PROXY signature");
    if (!line.ends_with("\r\n")) return bad("line does not end in CRLF");
    line.remove_suffix(2);
    auto f = splitSpaces(line);
    if (f.size() >= 2 && f[1] == "UNKNOWN") return ProxySource{};
    if (f.size() != 6) return bad("wrong number of fields");
    if (f[1] != "TCP4" && f[1] != "TCP6") return bad("unknown protocol");
    asio::error_code ec;
    // Plain addresses only: a zone ("fe80::1%eth0") names an interface of the
    // balancer's host, meaningless here and not an address the policy can check.
    auto src = asio::ip::make_address(std::string(f[2]), ec);
    if (ec || f[2].find('%') != std::string_view::npos) return bad("invalid source address");
    auto dst = asio::ip::make_address(std::string(f[3]), ec);
    if (ec || f[3].find('%') != std::string_view::npos)
        return bad("invalid destination address");
    bool v4 = f[1] == "TCP4";
    if (src.is_v4() != v4 || dst.is_v4() != v4) return bad("address family mismatch");
    auto sport = parsePort(f[4]);
    if (!sport || !parsePort(f[5])) return bad("invalid port");
    return ProxySource{asio::ip::tcp::endpoint(src, *sport)};
}

Result<std::size_t> ProxyV2Length(std::string_view fixed) {
    if (fixed.size() < kProxyV2FixedLength || !fixed.starts_with(kProxyV2Signature))
        return bad("no version 2 signature");
    auto b = reinterpret_cast<const uint8_t*>(fixed.data());
    if ((b[12] >> 4) != 2) return bad("unsupported version");
    return static_cast<std::size_t>(b[14]) << 8 | b[15];
}

Result<ProxySource> ParseProxyV2(std::string_view h) {
    auto len = ProxyV2Length(h);
    if (!len) return std::unexpected(len.error());
    if (h.size() != kProxyV2FixedLength + *len) return bad("length mismatch");
    auto b = reinterpret_cast<const uint8_t*>(h.data());
    int command = b[12] & 0x0f;
    if (command == 0) return ProxySource{};  // LOCAL: the balancer's own health check
    if (command != 1) return bad("unknown command");
    int family = b[13] >> 4, transport = b[13] & 0x0f;
    const uint8_t* a = b + kProxyV2FixedLength;
    if (family == 0) return ProxySource{};  // UNSPEC: no address to take
    if (family > 3) return bad("unsupported address family");
    if (transport == 0 || transport > 2) return bad("not a stream connection");
    // A datagram or local-socket source is a valid header the relay has no use for: the
    // protocol has the receiver take it as UNSPEC, with the connection's own address.
    if (family == 3 || transport == 2) return ProxySource{};
    if (family == 1) {
        if (*len < 12) return bad("address block too short");
        asio::ip::address_v4::bytes_type ip;
        std::memcpy(ip.data(), a, 4);
        uint16_t port = static_cast<uint16_t>(a[8] << 8 | a[9]);
        return ProxySource{asio::ip::tcp::endpoint(asio::ip::address_v4(ip), port)};
    }
    if (family == 2) {
        if (*len < 36) return bad("address block too short");
        asio::ip::address_v6::bytes_type ip;
        std::memcpy(ip.data(), a, 16);
        uint16_t port = static_cast<uint16_t>(a[32] << 8 | a[33]);
        return ProxySource{asio::ip::tcp::endpoint(asio::ip::address_v6(ip), port)};
    }
    return bad("unsupported address family");
}

namespace {

// Fills buf[have, want) from the connection.
asio::awaitable<asio::error_code> readTo(Transport& conn, std::string& buf, std::size_t want,
                                         Clock::time_point deadline) {
    std::size_t have = buf.size();
    buf.resize(want);
    while (have < want) {
        auto [ec, n] =
            co_await conn.readSome(asio::buffer(buf.data() + have, want - have), deadline);
        if (ec) {
            buf.resize(have);
            co_return ec;
        }
        have += n;
    }
    co_return asio::error_code{};
}

std::unexpected<Error> readFailure(const asio::error_code& ec) {
    if (ec == asio::error::timed_out) return Fail("no PROXY header in time");
    if (ec == asio::error::eof) return Fail("connection closed before a complete PROXY header");
    return Fail("reading the PROXY header: " + SystemText(ec));
}

}  // namespace

asio::awaitable<Result<ProxySource>> ReadProxyHeader(Transport& conn, Clock::time_point deadline) {
    std::string buf;
    // Both headers are at least 15 bytes long ("PROXY UNKNOWN\r\n"); reading that many
    // never takes a byte beyond the header.
    if (auto ec = co_await readTo(conn, buf, 15, deadline)) co_return readFailure(ec);
    if (buf.starts_with("PROXY ")) {
        // Byte by byte up to the line end: the line is short and read once per connection.
        while (!buf.ends_with("\r\n")) {
            if (buf.size() >= kProxyV1MaxLength) co_return bad("line too long");
            if (auto ec = co_await readTo(conn, buf, buf.size() + 1, deadline))
                co_return readFailure(ec);
        }
        co_return ParseProxyV1(buf);
    }
    if (!kProxyV2Signature.starts_with(std::string_view(buf).substr(0, 12)))
        co_return bad("no PROXY signature");
    if (auto ec = co_await readTo(conn, buf, kProxyV2FixedLength, deadline))
        co_return readFailure(ec);
    auto len = ProxyV2Length(buf);
    if (!len) co_return std::unexpected(len.error());
    if (auto ec = co_await readTo(conn, buf, kProxyV2FixedLength + *len, deadline))
        co_return readFailure(ec);
    co_return ParseProxyV2(buf);
}

}  // namespace quillpost::smtpd
