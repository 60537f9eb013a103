// bcrypt hashes with the system library, in the form the relay verifies.
#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <memory>

#include "ctl.h"

namespace quillpost::ctl {

namespace {
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
}

Result<std::string> HashPassword(std::string_view password, int cost) {
    if (cost < 4 || cost > 31) return Fail(fmt::format("cost {} is outside 4-31", cost));
    if (password.empty()) return Fail("empty password");
    // The hashing routine takes a C string; the relay refuses such passwords anyway.
    if (password.find('\0') != password.npos) return Fail("password contains a NUL byte");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: the library takes them from the system's random source.
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                         sizeof setting) == nullptr)
        return Fail("crypt_gensalt_rn: " + ErrnoText(errno));
    // bcrypt reads the first 72 bytes only; the system routine also refuses a password
    // of 512 bytes or more, which the relay would still check by its first 72.
    std::string pw(password.substr(0, kBcryptMaxPassword));
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (out == nullptr || out[0] == '*') {
        OPENSSL_cleanse(data.get(), sizeof *data);
        return Fail("crypt_rn failed");
    }
    std::string hash(out);
    OPENSSL_cleanse(data.get(), sizeof *data);
    return hash;
}

std::string BcryptHashProblem(std::string_view h) {
    if (h.empty()) return "no password_hash";
    if (!h.starts_with("$2")) return "not a bcrypt hash (it must start with $2a$, $2b$ or $2y$)";
    size_t n = 3;
    if (h.size() > 2 && h[2] != '$') {
        if (h.size() < 4 || h[3] != '$') return "not a bcrypt hash (bad version field)";
        n = 4;
    }
    if (h.size() < n + 3 || !std::isdigit(static_cast<unsigned char>(h[n])) ||
        !std::isdigit(static_cast<unsigned char>(h[n + 1])) || h[n + 2] != '$')
        return "not a bcrypt hash (bad cost field)";
    int cost = (h[n] - '0') * 10 + (h[n + 1] - '0');
    if (cost < 4 || cost > 31) return fmt::format("bcrypt cost {} is outside 04-31", cost);
    std::string_view rest = h.substr(n + 3);
    if (rest.size() != 53)
        return fmt::format("bcrypt hash has {} characters after the cost, not 53 ({})",
                           rest.size(), rest.size() < 53 ? "cut short?" : "something added?");
    if (rest.find_first_not_of(kBcryptAlphabet) != rest.npos)
        return "bcrypt hash contains characters outside the bcrypt alphabet";
    return "";
}

}  // namespace quillpost::ctl
