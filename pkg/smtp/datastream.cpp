#include "smtp/datastream.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillpost::smtp {

namespace {

// The length of the longest start of p[0, len) that goes on the wire unchanged after the
// byte last: no LF without a CR before it, no CR followed by anything but an LF (a CR
// that ends the piece waits for the next byte), no dot at the start of a line. Sixteen
// bytes at a time, since nearly every message is already in this form.
std::size_t unchangedRun(const char* p, std::size_t len, char last) {
    auto changes = [p, len](std::size_t i, char prev) {
        const char c = p[i];
        if (prev == '\r') return c != '\n';
        if (c == '\n') return true;
        if (c == '.') return prev == '\n';
        return c == '\r' && i + 1 < len && p[i + 1] != '\n';
    };
    if (len == 0 || changes(0, last)) return 0;
    std::size_t i = 1;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), dot = _mm_set1_epi8('.');
    for (; i + 17 <= len; i += 16) {
        const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 1));
        const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const __m128i bad = _mm_or_si128(
            _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(prev, cr), _mm_cmpeq_epi8(cur, lf)),
                         _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(cur, cr))),
            _mm_and_si128(_mm_cmpeq_epi8(prev, lf), _mm_cmpeq_epi8(cur, dot)));
        if (const int m = _mm_movemask_epi8(bad))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    for (; i < len; ++i)
        if (changes(i, p[i - 1])) return i;
    return len;
}

}  // namespace

std::size_t UnchangedPrefix(std::string_view in, char last) {
    return unchangedRun(in.data(), in.size(), last);
}

std::size_t EncodeData(std::string_view in, char& last, std::string& out, std::size_t limit) {
    std::size_t n = 0;
    while (n < in.size() && out.size() < limit) {
        const char* p = in.data() + n;
        const std::size_t run = unchangedRun(p, std::min(in.size() - n, limit - out.size()), last);
        if (run > 0) {
            out.append(p, run);
            last = p[run - 1];
            n += run;
            continue;
        }
        const char c = *p;
        if (last == '\r' && c != '\n') {
            // A line ended by a CR alone is ended properly before anything else follows.
            out.push_back('\n');
            last = '\n';
            continue;
        }
        if (c == '\n') {
            out.append("\r\n");  // a bare LF
        } else if (c == '.') {
            out.append("..");  // a dot at the start of a line
        } else {
            out.push_back('\r');  // a CR followed by something else: its LF comes next
        }
        last = c;
        ++n;
    }
    return n;
}

}  // namespace quillpost::smtp
