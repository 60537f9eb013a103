#include "quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quillpost::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not
// a valid, shortest-form encoding of a Unicode scalar value.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        r = b0;
        return 1;
    }
    size_t n;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, r = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, r = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, r = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        r = (r << 6) | (b & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return n;
}

struct runeRange {
    uint32_t lo, hi;
};

constexpr runeRange kPrintable[] = {
#include "printable.inc"
};

// Printable in the sense of the quoting: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Controls, every other space, format characters (bidi
// marks among them), surrogates, private-use and unassigned code points are escaped,
// so a client-given name cannot change how a log line looks.
bool printable(uint32_t r) {
    if (r < 0x7F) return r >= 0x20;
    if (r < 0xA0) return false;
    auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                               [](uint32_t v, const runeRange& x) { return v < x.lo; });
    return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

void appendEscapedRune(std::string& out, uint32_t r) {
    if (r < 0x10000) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
        out += "\\U";
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t r = 0;
        size_t n = decodeRune(s, i, r);
        if (n == 0) {
            auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            ++i;
            continue;
        }
        switch (r) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (printable(r)) {
                    out.append(s.substr(i, n));
                } else if (r < 0x80) {
                    out += "\\x";
                    out += kHex[r >> 4];
                    out += kHex[r & 0xF];
                } else {
                    appendEscapedRune(out, r);
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string List(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

}  // namespace quillpost::log
