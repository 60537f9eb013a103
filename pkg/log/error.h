// Failures travel as values: an Error carries the text that names the failing step
// and its cause; Result<T> and Status carry either a value or such an Error.
#pragma once

#include <cctype>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace quillpost {

struct Error {
    std::string text;
    // Optional machine-readable detail beside the text (for example which upstream
    // step failed); 0 when the layer that made the error sets none.
    int kind = 0;

    const std::string& Text() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, int kind = 0) {
    return std::unexpected<Error>(Error{std::move(text), kind});
}

// Puts a layer's fixed prefix in front of a lower layer's error, keeping its kind.
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
    std::string t(prefix);
    t += cause.text;
    return std::unexpected<Error>(Error{std::move(t), cause.kind});
}

inline Status Ok() { return {}; }

// The system's reason for a failure, worded to follow the step that failed in one line
// ("connect: connection refused", "open /etc/q.json: no such file or directory"): its
// initial in lower case, unless it starts a name in capitals ("SSL ...").
inline std::string SystemText(std::string why) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(why[i]); };
    if (!why.empty() && (why.size() == 1 || !std::isupper(at(1))))
        why[0] = static_cast<char>(std::tolower(at(0)));
    return why;
}
inline std::string SystemText(const std::error_code& ec) {
    return SystemText(ec.message());
}
inline std::string ErrnoText(int err) {
    return SystemText(std::string(std::strerror(err)));
}

}  // namespace quillpost
