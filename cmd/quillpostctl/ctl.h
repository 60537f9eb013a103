// quillpostctl's operations, kept apart from the entry so that tests can call them:
// bcrypt hashes for allowed_users, and the configuration check with its upstream probe.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "log/error.h"
#include "smtp/probe.h"

namespace quillpost::ctl {

inline constexpr int kDefaultCost = 10;
// bcrypt reads no more of a password than this many bytes.
inline constexpr std::size_t kBcryptMaxPassword = 72;

// A bcrypt hash ("$2b$NN$" + salt + digest) of the password with a fresh random salt;
// cost 4 to 31.
Result<std::string> HashPassword(std::string_view password, int cost);

// Is the text a well-formed bcrypt hash the relay can verify ($2$, $2a$, $2b$, $2y$,
// cost 04-31, 22 salt and 31 digest characters of the bcrypt alphabet)? The reason why
// not, or empty.
std::string BcryptHashProblem(std::string_view hash);

// One finding of the check.
enum class Severity { OK, Warning, Error, Hint };
struct Finding {
    Severity severity;
    std::string text;
};

// What the file and the settings show without touching the network: every problem
// found, not only the first.
std::vector<Finding> CheckConfigFile(const std::string& absPath,
                                     std::optional<app::appConfig>* loaded);

// The operator's next move for a failed probe step, or empty when there is nothing
// better to say than the error itself.
std::string ProbeHint(const smtp::ProbeReport& r, const smtp::Config& cfg);

// The probe's findings as printed lines (the hint included).
std::vector<Finding> DescribeProbe(const smtp::ProbeReport& r, const smtp::Config& cfg);

}  // namespace quillpost::ctl
