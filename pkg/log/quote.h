// Text helpers shared by every log line: the double-quoted form of a text (quotes,
// backslashes, control characters and invalid UTF-8 escaped; printable Unicode kept)
// and the bracketed form of a list of texts ("[a b]").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillpost::log {

std::string Quote(std::string_view s);
std::string List(const std::vector<std::string>& items);

}  // namespace quillpost::log
