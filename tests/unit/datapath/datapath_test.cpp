// The two per-byte transformations of a relayed message, each against a plain
// line-by-line or byte-by-byte model, over fixed cases and random inputs cut at random
// places (a line, a dot or a CR LF split across reads is where a chunked reader slips).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "smtp/datastream.h"
#include "smtpd/data.h"

namespace {

using quillpost::smtpd::DataReader;
using quillpost::smtpd::MessageBuffer;

// A piece in a heap block of exactly its size, so that the address sanitizer catches a
// look at the byte after a piece (the socket buffer may end right there).
struct exactCopy {
    explicit exactCopy(std::string_view s) : p(new char[s.size()]), n(s.size()) {
        std::copy(s.begin(), s.end(), p.get());
    }
    std::string_view view() const { return {p.get(), n}; }
    std::unique_ptr<char[]> p;
    std::size_t n;
};

struct readResult {
    bool done = false, over = false;
    bool verbatim = true;  // the data goes on the wire as it is
    std::string data;
    std::size_t taken = 0;  // bytes up to and including the end line
};

// Lines split at LF; ".\r\n" ends the data; one leading dot off every other line; a
// line that would take the data past the limit drops the message.
readResult modelRead(std::string_view in, int64_t limit) {
    readResult r;
    int64_t len = 0;
    std::size_t pos = 0;
    for (;;) {
        auto lf = in.find('\n', pos);
        if (lf == std::string_view::npos) {
            r.taken = in.size();
            return r;
        }
        std::string_view line = in.substr(pos, lf + 1 - pos);
        pos = lf + 1;
        if (line == ".\r\n") {
            r.done = true;
            r.taken = pos;
            if (r.over) r.data.clear();
            return r;
        }
        if (r.over) continue;
        // On the wire as it is: a CR LF ending and no other CR or LF, and no leading dot
        // (a line sent with one counts against it even when it had only the one).
        const std::string_view body = line.substr(0, line.size() - 1);
        if (line.front() == '.' || !body.ends_with('\r') || body.find('\r') != body.size() - 1)
            r.verbatim = false;
        if (line.front() == '.') line.remove_prefix(1);
        if (len + static_cast<int64_t>(line.size()) > limit) {
            r.over = true;
            continue;
        }
        len += static_cast<int64_t>(line.size());
        r.data.append(line);
    }
}

readResult chunkedRead(std::string_view in, int64_t limit, std::mt19937& rng,
                       std::size_t maxPiece = 9) {
    readResult r;
    MessageBuffer out;
    out.Append("HDR");  // the trace header sits in front of the data
    DataReader reader(limit);
    std::size_t off = 0;
    while (off < in.size() && !reader.Done()) {
        const std::string_view piece =
            in.substr(off, std::uniform_int_distribution<std::size_t>(1, maxPiece)(rng));
        if (rng() % 2) {
            off += reader.Feed(exactCopy(piece).view(), out);
            continue;
        }
        // Read straight into the room behind the data, as the session does with a large
        // message: the reader moves the bytes down in place, and what it did not take
        // (commands behind the end line) must still be there afterwards.
        char* at = out.Reserve(piece.size());
        std::copy(piece.begin(), piece.end(), at);
        const std::size_t used = reader.Feed(std::string_view(at, piece.size()), out);
        EXPECT_EQ(std::string_view(at + used, piece.size() - used), piece.substr(used));
        off += used;
    }
    r.done = reader.Done();
    r.over = reader.Over();
    r.verbatim = reader.Verbatim();
    r.taken = off;
    std::string_view got = out.view();
    EXPECT_EQ(got.substr(0, 3), "HDR");
    r.data = std::string(got.substr(3));
    if (r.over && r.done) r.data.clear();
    return r;
}

// Random bytes from the ones that matter; with plain > 0, that many letters in a row
// on average between them, so that long stretches need no change (the fast paths take
// those sixteen bytes at a time, and a slip shows at the block edges).
std::string randomWire(std::mt19937& rng, std::size_t n, int plain = 0) {
    static const char alphabet[] = {'.', '\r', '\n', 'a', 'b', '.', '\r', '\n', 'x'};
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (plain > 0 && std::uniform_int_distribution<int>(0, plain)(rng) != 0)
            s += static_cast<char>('a' + i % 26);
        else
            s += alphabet[std::uniform_int_distribution<int>(0, sizeof alphabet - 1)(rng)];
    }
    return s;
}

// Lines that need no change on the wire, half of the time with one fault put in at any
// place (a lone CR or LF, or a dot that may start a line), so that it falls anywhere
// against the reader's sixteen-byte blocks.
std::string cleanWire(std::mt19937& rng) {
    auto upto = [&rng](int n) { return std::uniform_int_distribution<int>(0, n)(rng); };
    std::string s;
    for (int line = upto(12); line > 0; --line) {
        for (int len = upto(40); len > 0; --len) s += static_cast<char>('a' + upto(25));
        s += "\r\n";
    }
    if (rng() % 2) {
        static const char* faults[] = {"\n", "\r", ".", "\r\r", "\n\r", ".."};
        s.insert(static_cast<std::size_t>(upto(static_cast<int>(s.size()))), faults[upto(5)]);
    }
    return s + ".\r\n";
}

std::string onTheWire(std::string_view data) {
    std::string wire;
    char last = '\n';
    for (std::size_t n = 0; n < data.size();)
        n += quillpost::smtp::EncodeData(data.substr(n), last, wire, SIZE_MAX);
    return wire;
}

// What the reader says of the data against the model: never "as it is" for data that
// changes on the wire, and exactly as the model says when nothing follows the end line
// (bytes read behind it may only make the reader more careful).
void checkVerbatim(const readResult& got, const readResult& want, std::string_view in) {
    if (!want.done || want.over) return;
    if (got.verbatim)
        ASSERT_EQ(onTheWire(got.data), got.data) << testing::PrintToString(std::string(in));
    if (want.taken == in.size())
        ASSERT_EQ(got.verbatim, want.verbatim) << testing::PrintToString(std::string(in));
}

TEST(DataReader, MatchesTheLineModel) {
    const struct {
        const char* in;
        int64_t limit;
    } cases[] = {
        {"hello\r\n.\r\n", 100},
        {"..dot\r\n.\r\n", 100},               // one dot taken off
        {".\n.\r\n", 100},                     // a dot line with a bare LF is data
        {"a\r\n.\r\nMAIL FROM:<x>\r\n", 100},  // stops right after the end line
        {"12345\r\n.\r\n", 7},                 // exactly at the limit
        {"123456\r\n.\r\n", 7},                // one byte over: dropped, read to the end
        {".123456\r\n.\r\n", 7},               // the removed dot does not count
        {"toolong\r\nfits\r\n.\r\n", 3},
        {"no end yet\r\n.", 100},
        {"bare\rcr\r\n.\r\n", 100},
        {"a\r\nbare\nlf\r\n.\r\n", 100},
        {"\n.\r\n", 100},
        {"cr at end\r\r\n.\r\n", 100},
        {"\r\n\r\nlonger than one block of sixteen\r\n.\r\n", 100},
    };
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        auto want = modelRead(c.in, c.limit);
        for (int split = 0; split < 20; ++split) {
            auto got = chunkedRead(c.in, c.limit, rng);
            EXPECT_EQ(got.done, want.done) << c.in;
            EXPECT_EQ(got.over, want.over) << c.in;
            if (want.done) {
                EXPECT_EQ(got.data, want.data) << c.in;
            }
            EXPECT_EQ(got.taken, want.taken) << c.in;
            checkVerbatim(got, want, c.in);
        }
    }
    for (int i = 0; i < 6000; ++i) {
        // Short dense inputs in tiny pieces, then long mostly plain ones in large pieces.
        const bool dense = i < 3000;
        std::string in =
            dense ? randomWire(rng, std::uniform_int_distribution<std::size_t>(0, 60)(rng))
                  : randomWire(rng, std::uniform_int_distribution<std::size_t>(0, 600)(rng),
                               std::uniform_int_distribution<int>(1, 60)(rng));
        if (i % 2) in += ".\r\n";
        int64_t limit = dense ? std::uniform_int_distribution<int64_t>(0, 40)(rng)
                              : std::uniform_int_distribution<int64_t>(0, 700)(rng);
        auto want = modelRead(in, limit);
        auto got = chunkedRead(in, limit, rng, dense ? 9 : 300);
        ASSERT_EQ(got.done, want.done) << testing::PrintToString(in) << " limit " << limit;
        ASSERT_EQ(got.over, want.over) << testing::PrintToString(in) << " limit " << limit;
        // Without an end line the session gives up on the message; up to then the
        // reader holds the complete lines and the start of the unfinished one.
        if (want.done)
            ASSERT_EQ(got.data, want.data) << testing::PrintToString(in) << " limit " << limit;
        else
            ASSERT_EQ(got.data.substr(0, want.data.size()), want.data)
                << testing::PrintToString(in) << " limit " << limit;
        ASSERT_EQ(got.taken, want.taken) << testing::PrintToString(in) << " limit " << limit;
        checkVerbatim(got, want, in);
    }
    for (int i = 0; i < 3000; ++i) {
        const std::string in = cleanWire(rng);
        auto want = modelRead(in, 1 << 20);
        auto got = chunkedRead(in, 1 << 20, rng, 40);
        ASSERT_EQ(got.data, want.data) << testing::PrintToString(in);
        checkVerbatim(got, want, in);
    }
}

// The trace header is checked the same way before the message is called verbatim.
TEST(VerbatimLines, WholeLinesWithCRLFAndNoLeadingDot) {
    const struct {
        const char* s;
        bool want;
    } cases[] = {
        {"", true},
        {"Received: from a\r\n        by b\r\n", true},
        {"a\r\nno end", false},
        {"a\r\n.b\r\n", false},
        {"a\nb\r\n", false},
        {"a\rb\r\n", false},
        {"a\r\n\r", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillpost::smtpd::VerbatimLines(c.s), c.want) << testing::PrintToString(c.s);
}

TEST(MessageBuffer, GrowsPastTheHeapPartKeepingItsBytes) {
    MessageBuffer b;
    std::string want;
    for (int i = 0; want.size() < 3 * 1024 * 1024; ++i) {
        std::string piece(777 + i % 13, static_cast<char>('a' + i % 26));
        b.Append(piece);
        want += piece;
    }
    ASSERT_EQ(b.view(), want);
    // A prefix put back longer, shorter or as long keeps every byte behind it.
    for (std::string_view head : {"HEADER+", "H", "HEADER+"}) {
        const std::size_t old = want.find_first_of("abcdefghijklmnopqrstuvwxyz");
        b.ReplacePrefix(old, head);
        want.replace(0, old, head);
        ASSERT_EQ(b.view(), want) << head;
    }
    b.Truncate(10);
    EXPECT_EQ(b.view(), want.substr(0, 10));
    b.Release();
    EXPECT_EQ(b.size(), 0u);
    b.Append("again");
    EXPECT_EQ(b.view(), "again");
}

// Large buffers are handed on to later messages: what a new message holds is its own
// bytes only, whether the kept mapping it gets is smaller or larger than it needs.
TEST(MessageBuffer, ReusedMappingsHoldOnlyTheNewMessage) {
    auto fill = [](MessageBuffer& b, std::size_t n, char c) {
        std::string piece(4000, c);
        while (b.size() < n) b.Append(piece.data(), std::min(piece.size(), n - b.size()));
    };
    {
        MessageBuffer a, b, big;
        fill(a, 3 << 20, 'a');
        fill(b, 150 << 10, 'b');
        fill(big, 20 << 20, 'z');  // too large to be kept
        a.Release();
        b.Release();
        big.Release();
    }
    MessageBuffer small, large;
    fill(small, 200 << 10, 's');
    fill(large, 5 << 20, 'l');
    EXPECT_EQ(small.view(), std::string(200 << 10, 's'));
    EXPECT_EQ(large.view(), std::string(5 << 20, 'l'));
    small.clear();
    small.Append("next");
    EXPECT_EQ(small.view(), "next");
}

// The data stream, a byte at a time: a bare CR ended as CR LF first, a dot at a line
// start doubled, a bare LF sent as CR LF.
std::string modelEncode(std::string_view in, char& last) {
    std::string out;
    for (char c : in) {
        if (last == '\r' && c != '\n') {
            out += '\n';
            last = '\n';
        }
        if (c == '.' && last == '\n') out += '.';
        if (c == '\n' && last != '\r') out += '\r';
        out += c;
        last = c;
    }
    return out;
}

TEST(EncodeData, MatchesTheByteModelInAnyPieces) {
    std::mt19937 rng(2);
    const char* fixed[] = {".", "..\r\n", "a\nb\n.c\n", "a\rb\r.\r\n", "\r\r\n\n.", "x.y\r\n.z"};
    std::vector<std::string> inputs(std::begin(fixed), std::end(fixed));
    const std::size_t nfixed = inputs.size();
    for (int i = 0; i < 3000; ++i)
        inputs.push_back(randomWire(rng, std::uniform_int_distribution<std::size_t>(0, 80)(rng)));
    for (int i = 0; i < 3000; ++i)
        inputs.push_back(randomWire(rng, std::uniform_int_distribution<std::size_t>(0, 600)(rng),
                                    std::uniform_int_distribution<int>(1, 60)(rng)));
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::string& in = inputs[k];
        const bool dense = k < nfixed + 3000;
        char modelLast = '\n';
        const std::string want = modelEncode(in, modelLast);
        // Pieces of random size into a buffer flushed at a random limit, the way the
        // connection's writer uses it.
        const std::size_t limit =
            std::uniform_int_distribution<std::size_t>(1, dense ? 16 : 400)(rng);
        std::string got, buf;
        char last = '\n';
        std::size_t off = 0;
        while (off < in.size()) {
            std::size_t n = std::uniform_int_distribution<std::size_t>(1, dense ? 7 : 300)(rng);
            const auto copy = exactCopy(std::string_view(in).substr(off, n));
            const std::string_view piece = copy.view();
            std::size_t used = 0;
            while (used < piece.size()) {
                used += quillpost::smtp::EncodeData(piece.substr(used), last, buf, limit);
                ASSERT_LE(buf.size(), limit + 2);
                if (buf.size() >= limit) {
                    got += buf;
                    buf.clear();
                }
            }
            off += piece.size();
        }
        got += buf;
        ASSERT_EQ(got, want) << testing::PrintToString(in);
        ASSERT_EQ(last, modelLast) << testing::PrintToString(in);
    }
}

}  // namespace
