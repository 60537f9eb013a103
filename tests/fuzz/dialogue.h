// Drives one inbound session over a real loopback TCP connection inside the fuzzing
// process: the input is what the client sends (then it closes its sending side), the
// result is every byte the server answered until it closed. One io_context and one
// listening socket serve every run, so a run costs a connection, not a process.
#pragma once

#include <asio.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "smtpd/smtpd.h"

namespace quillpost::fuzz {

// srv must have its defaults applied (Server::applyDefaults).
std::string RunDialogue(std::shared_ptr<const smtpd::Server> srv, std::string_view clientBytes);

// Every reply line is "ddd" followed by a blank or a hyphen and ends in CR LF; false
// names the first line that is not.
bool RepliesWellFormed(std::string_view replies, std::string* bad);

// Standard base64 with padding, through OpenSSL (an encoder independent of ours).
std::string Base64(std::string_view in);

}  // namespace quillpost::fuzz
