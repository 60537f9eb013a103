// PROXY headers of both versions: what is taken from them, what is refused, and that
// reading one never consumes a byte of what follows.
#include <gtest/gtest.h>

#include "smtpd/proxy.h"
#include "smtpd/session.h"

namespace quillpost::smtpd {
namespace {

// Builds a PROXY v2 header: the signature, the version and command byte, the family and protocol
// byte, then the block length as two big-endian bytes and the block. A 12-byte block gives the
// length bytes 0x00 and 0x0C.
std::string v2(uint8_t verCmd, uint8_t famProto, std::string block) {
    std::string h(kProxyV2Signature);
    h += static_cast<char>(verCmd);
    h += static_cast<char>(famProto);
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xff);
    return h + block;
}

// Builds raw bytes from ints, so values above 127 can be written as plain numbers.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// Source and destination IPv4 addresses, then source and destination ports, each big-endian:
// 0x30,0x39 is 48*256+57 = 12345, the port the v2 tcp4 case expects.
const std::string kV4Block = bytes({192, 0, 2, 7, 127, 0, 0, 1, 0x30, 0x39, 0, 25});
// Two 16-byte addresses (source 2001:db8::1, destination all zeros) followed by ports 0x01bb = 443
// and 25.
const std::string kV6Block = [] {
    std::string b(16, '\0');
    b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = static_cast<char>(0xb8), b[15] = 1;
    b += std::string(16, '\0');
    return b + bytes({0x01, 0xbb, 0, 25});
}();

struct Case {
    const char* name;
    std::string header;
    std::string want;  // "host:port" taken, "local" for none, or an error fragment "!..."
};

// Turns a result into one comparable string: "!" plus the error, "local" when the header names no
// source, or the source formatted as host:port.
std::string outcome(const Result<ProxySource>& r) {
    if (!r) return "!" + r.error().text;
    if (!*r) return "local";
    return printRemote(**r, nullptr);
}

TEST(ProxyHeader, ParsesAndRefuses) {
    // Cases beyond the names: UNKNOWN is "local" even with addresses after it, zone ids are
    // refused, a port of 65536 or with a leading zero is refused, and v2 TLVs after the addresses
    // are skipped. In the version and command byte, the version is the high nibble and the command
    // the low one.
    const Case cases[] = {
        {"v1 tcp4", "PROXY TCP4 192.0.2.7 127.0.0.1 12345 25\r\n", "192.0.2.7:12345"},
        {"v1 tcp6", "PROXY TCP6 2001:db8::1 ::1 443 25\r\n", "[2001:db8::1]:443"},
        {"v1 unknown", "PROXY UNKNOWN\r\n", "local"},
        {"v1 unknown with addresses", "PROXY UNKNOWN ::1 ::1 1 2\r\n", "local"},
        {"v1 family mismatch", "PROXY TCP4 2001:db8::1 127.0.0.1 1 25\r\n", "!family mismatch"},
        {"v1 port too big", "PROXY TCP4 192.0.2.7 127.0.0.1 65536 25\r\n", "!invalid port"},
        {"v1 port leading zero", "PROXY TCP4 192.0.2.7 127.0.0.1 025 25\r\n", "!invalid port"},
        {"v1 bad address", "PROXY TCP4 192.0.2.777 127.0.0.1 1 25\r\n", "!source address"},
        {"v1 zone", "PROXY TCP6 fe80::1%1 ::1 1 25\r\n", "!source address"},
        {"v1 no CRLF", "PROXY TCP4 192.0.2.7 127.0.0.1 1 25\n", "!CRLF"},
        {"v1 double space", "PROXY TCP4  192.0.2.7 127.0.0.1 1 25\r\n", "!fields"},
        {"v1 other protocol", "PROXY UDP4 192.0.2.7 127.0.0.1 1 25\r\n", "!protocol"},
        {"v2 tcp4", v2(0x21, 0x11, kV4Block), "192.0.2.7:12345"},
        {"v2 tcp4 with TLVs", v2(0x21, 0x11, kV4Block + bytes({0x04, 0, 2, 'x', 'y'})),
         "192.0.2.7:12345"},
        {"v2 tcp6", v2(0x21, 0x21, kV6Block), "[2001:db8::1]:443"},
        {"v2 local", v2(0x20, 0x00, ""), "local"},
        {"v2 unspec family", v2(0x21, 0x00, ""), "local"},
        {"v2 version 1", v2(0x11, 0x11, kV4Block), "!unsupported version"},
        {"v2 unknown command", v2(0x22, 0x11, kV4Block), "!unknown command"},
        // Valid sources without a TCP address are taken as UNSPEC; invalid ones refused.
        {"v2 udp", v2(0x21, 0x12, kV4Block), "local"},
        {"v2 unix", v2(0x21, 0x31, std::string(216, '\0')), "local"},
        {"v2 unix datagram", v2(0x21, 0x32, std::string(216, '\0')), "local"},
        {"v2 no transport", v2(0x21, 0x10, kV4Block), "!not a stream"},
        {"v2 transport 3", v2(0x21, 0x13, kV4Block), "!not a stream"},
        {"v2 family 4", v2(0x21, 0x41, kV4Block), "!address family"},
        {"v2 short block", v2(0x21, 0x11, kV4Block.substr(0, 8)), "!too short"},
    };
    // A v1 header starts with the text "PROXY"; everything else is handed to the v2 parser.
    for (const auto& c : cases) {
        Result<ProxySource> r = c.header.starts_with("PROXY") ? ParseProxyV1(c.header)
                                                             : ParseProxyV2(c.header);
        std::string got = outcome(r);
        // Error cases match by substring, so only a fragment of each message is pinned.
        if (c.want.starts_with("!"))
            EXPECT_NE(got.find(c.want.substr(1)), std::string::npos) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.want) << c.name;
    }
}

// Over a real connection: the header arrives split into small pieces and is followed
// at once by other bytes, which must stay unread for the session.
TEST(ProxyHeader, ReadsExactlyTheHeader) {
    // An SMTP command that follows the header at once, in the same stream.
    const std::string tail = "EHLO client.test\r\n";
    for (const std::string& header :
         {std::string("PROXY TCP4 192.0.2.7 127.0.0.1 12345 25\r\n"), v2(0x21, 0x11, kV4Block),
          std::string("PROXY UNKNOWN\r\n")}) {
        asio::io_context io;
        // Port 0 lets the system pick a free loopback port.
        asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
        asio::ip::tcp::socket client(io);
        // A blocking connect completes before accept because the listening socket queues it.
        client.connect(acc.local_endpoint());
        Transport conn(acc.accept());
        std::string all = header + tail;
        // Header and tail go out in 5-byte writes, all before the reader runs, so the tail's first
        // bytes may share a read with the header's last.
        for (size_t i = 0; i < all.size(); i += 5)
            asio::write(client, asio::buffer(all.data() + i, std::min<size_t>(5, all.size() - i)));

        std::string got, rest;
        asio::co_spawn(
            io,
            [](Transport& c, std::string& g, std::string& r, size_t n) -> asio::awaitable<void> {
                // Reads the header with a 10-second deadline.
                auto src = co_await ReadProxyHeader(c, Clock::now() + std::chrono::seconds(10));
                g = outcome(src);
                r.resize(n);
                size_t have = 0;
                // Reads exactly the tail's length after the header. If the header read had taken
                // any tail bytes, this would come up short and rest would differ.
                while (have < n) {
                    auto [ec, k] = co_await c.readSome(asio::buffer(r.data() + have, n - have),
                                                       Clock::now() + std::chrono::seconds(10));
                    if (ec) break;
                    have += k;
                }
                r.resize(have);
            }(conn, got, rest, tail.size()),
            asio::detached);
        io.run();
        EXPECT_EQ(got, header.starts_with("PROXY UNKNOWN") ? "local" : "192.0.2.7:12345");
        EXPECT_EQ(rest, tail);
    }
}

TEST(ProxyHeader, TimesOutWithoutHeader) {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acc.local_endpoint());
    Transport conn(acc.accept());
    // Half a header, and the client never closes, so only the deadline can end the read.
    asio::write(client, asio::buffer(std::string("PROXY TCP4 ")));  // and then silence
    std::string got;
    asio::co_spawn(
        io,
        [](Transport& c, std::string& g) -> asio::awaitable<void> {
            // A 50 ms deadline keeps the test short.
            g = outcome(co_await ReadProxyHeader(c, Clock::now() + std::chrono::milliseconds(50)));
        }(conn, got),
        asio::detached);
    io.run();
    EXPECT_EQ(got, "!no PROXY header in time");
}

}  // namespace
}  // namespace quillpost::smtpd
