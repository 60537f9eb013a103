// Helpers shared by the client tests: running a coroutine to completion, capturing
// log output, base64 of expected AUTH lines.
#pragma once

#include <openssl/evp.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "smtp/smtp.h"

namespace smtptest {

// Blocks until the awaitable finishes on a private io_context. It then rethrows what the coroutine
// threw or moves its value out.
template <class T>
T runCo(asio::awaitable<T> a) {
    asio::io_context ctx;
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) out = std::move(v);
    });
    ctx.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

inline std::string b64(const std::string& s) {
    // Allows 4 characters per 3 input bytes, rounded up, plus the NUL that EVP_EncodeBlock writes.
    // E.g. 5 bytes give room for 9, and n is 8. The resize drops the NUL.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    out.resize(n);
    return out;
}

class captureWriter : public quillpost::log::Writer {
public:
    // Appends under the lock from any logging thread and always reports success.
    quillpost::Status Write(std::string_view bytes) override {
        std::lock_guard l(mu_);
        text_ += bytes;
        return {};
    }
    std::string text() {
        std::lock_guard l(mu_);
        return text_;
    }
    // The messages of all lines, without their time and level prefix.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        std::string t = text();
        size_t pos = 0;
        // A trailing newline adds no empty entry, and a last line without a newline is still kept.
        // E.g. "[x] hi" yields "hi".
        while (pos < t.size()) {
            size_t nl = t.find('\n', pos);
            std::string line = t.substr(pos, nl - pos);
            pos = nl == std::string::npos ? t.size() : nl + 1;
            size_t p = line.find("] ");
            out.push_back(p == std::string::npos ? line : line.substr(p + 2));
        }
        return out;
    }

private:
    std::mutex mu_;
    std::string text_;
};

}  // namespace smtptest
