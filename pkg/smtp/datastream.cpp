#include "smtp/datastream.h"

#include <algorithm>
#include <cstring>

namespace quillpost::smtp {

std::size_t EncodeData(std::string_view in, char& last, std::string& out, std::size_t limit) {
    std::size_t n = 0;
    while (n < in.size() && out.size() < limit) {
        const char c = in[n];
        // A line ended by a CR alone is ended properly before anything else follows.
        if (last == '\r' && c != '\n') {
            out.push_back('\n');
            last = '\n';
        }
        if (c == '\r' || c == '\n') {
            if (c == '\n' && last != '\r') out.push_back('\r');
            out.push_back(c);
            last = c;
            ++n;
            continue;
        }
        if (c == '.' && last == '\n') out.push_back('.');
        // Everything up to the next CR or LF goes out unchanged, in one piece.
        const std::size_t room = out.size() < limit ? limit - out.size() : 1;
        const std::size_t span = std::min(in.size() - n, room);
        const char* p = in.data() + n;
        const void* lf = std::memchr(p, '\n', span);
        const std::size_t upto = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : span;
        const void* cr = std::memchr(p, '\r', upto);
        const std::size_t run = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - p) : upto;
        out.append(p, run);
        last = p[run - 1];
        n += run;
    }
    return n;
}

}  // namespace quillpost::smtp
