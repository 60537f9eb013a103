// Failures travel as values: an Error carries the text that names the failing step
// and its cause; Result<T> and Status carry either a value or such an Error.
#pragma once

#include <expected>
#include <string>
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

}  // namespace quillpost
