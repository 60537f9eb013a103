// A dry run of the upstream connection: the steps a delivery takes (connect, TLS,
// greeting, EHLO, STARTTLS, AUTH) with what each one showed, then QUIT instead of a
// message. Operators use it to check a configuration before trusting mail to it.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "smtp/smtp.h"

namespace quillpost::smtp {

enum class ProbeStep { None, Connect, TLS, Greeting, EHLO, StartTLS, Auth, Quit };

// "connect", "tls", "greeting", "ehlo", "starttls", "auth", "quit" ("" for None).
const char* ProbeStepName(ProbeStep step);

struct ProbeReport {
    ProbeStep Failed = ProbeStep::None;  // None: every step passed
    std::string Error;                   // the failed step's error text
    std::string Address;                 // host:port connected to
    std::string Greeting;
    std::map<std::string, std::string> Extensions;  // of the last EHLO
    std::vector<std::string> AuthMechs;             // as advertised, server's order
    bool Encrypted = false;
    std::string TLSVersion;             // "TLSv1.3"
    std::string TLSCipher;              // "TLS_AES_256_GCM_SHA384"
    std::vector<std::string> CertChain;  // subjects as sent, the server's own first
    std::string AuthMechanism;           // the mechanism used
    bool Authenticated = false;
    bool QuitOK = false;
    // OAuth 2.0: what the token endpoint granted (never the token itself).
    bool TokenFetched = false;
    std::chrono::seconds TokenLifetime{0};
    std::string TokenScope;
};

// Runs the probe with the record's settings and time limits. Never sends MAIL.
asio::awaitable<ProbeReport> Probe(Config& config, std::shared_ptr<log::Logger> logger);

}  // namespace quillpost::smtp
