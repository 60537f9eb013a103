// The data stream's transformation, as plain code: what goes on the wire for the bytes
// of a message between DATA and the end line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillpost::smtp {

// Appends the wire form of in to out: a dot at the start of a line doubled, a bare LF
// and a bare CR each sent as CR LF. last is the byte before in ('\n' at the start of
// the data) and is updated to the last byte taken. Takes input until out holds at least
// limit bytes (it may end up to two bytes beyond); returns how many bytes of in it took.
std::size_t EncodeData(std::string_view in, char& last, std::string& out, std::size_t limit);

// How many bytes at the start of in go on the wire unchanged after the byte last (a CR
// that ends in counts: what it needs depends on the byte after it).
std::size_t UnchangedPrefix(std::string_view in, char last);

}  // namespace quillpost::smtp
