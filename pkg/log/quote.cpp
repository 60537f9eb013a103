#include "quote.h"

#include <cstdint>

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

// Printable in the sense of the quoting: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Other spaces, controls and format characters are escaped.
bool printable(uint32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
    if (r == 0xA0 || r == 0xAD) return false;  // no-break space, soft hyphen
    if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format marks
    if (r >= 0x2028 && r <= 0x202F) return false;
    if (r >= 0x205F && r <= 0x206F) return false;
    if (r == 0x3000 || r == 0xFEFF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    if (r >= 0xF0000) return false;
    return true;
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
