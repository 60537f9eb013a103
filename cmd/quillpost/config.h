// The configuration file: one JSON object with the inbound server's settings
// (smtp_server) and the upstream account (smtp_client), read once at start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.h"
#include "smtp/smtp.h"

namespace quillpost::app {

struct smtpServerUser {
    std::string Username;
    std::string PasswordHash;  // bcrypt, never the password itself
};

// An address and a mask of the same length (4 bytes for IPv4, 16 for IPv6); the
// address bits outside the mask are cleared.
struct ipNetwork {
    std::array<uint8_t, 16> IP{};
    std::array<uint8_t, 16> Mask{};
    size_t Len = 0;
};

inline constexpr int kDefaultMaxSessions = 20000;
inline constexpr int kDefaultMaxSessionsPerIP = 50;
inline constexpr int kMaxSessionLimit = 1000000;

struct smtpServerConfig {
    std::string Addr;
    std::string Hostname;
    std::string TLSCertPath;
    std::string TLSKeyPath;
    bool AuthRequired = false;
    // An entry written as null stays in the list without a user record.
    std::vector<std::optional<smtpServerUser>> AllowedUsers;
    std::vector<std::string> AllowedNetworks;
    std::vector<ipNetwork> allowedNetworks;  // parsed from AllowedNetworks, same order
    // Concurrent sessions in all and from one client IP address; 0: no bound. Beyond
    // them a new connection is answered 421 and closed, so a flood of idle connections
    // cannot starve everyone else of file descriptors and memory. Without the key the
    // per-address bound is kDefaultMaxSessionsPerIP and spares the allowed networks:
    // the hosts the relay is there to serve may open as many sessions as they need.
    int MaxSessions = kDefaultMaxSessions;
    std::optional<int> MaxSessionsPerIP;
    // PROXY protocol on the listener (off while absent): only connections from these
    // networks are served, each announcing its client with a PROXY header.
    struct proxyProtocolConfig {
        std::vector<std::string> TrustedNetworks;
        std::vector<ipNetwork> trustedNetworks;  // parsed, same order
    };
    std::optional<proxyProtocolConfig> ProxyProtocol;
    // host:port of the HTTP listener for metrics and health checks; empty: none.
    std::string MetricsAddr;

    Status parseAllowedNetworks();
    // Is the IP address (no port, no brackets) in one of the allowed networks? Fails
    // with "invalid client IP address" when the text is no IP address.
    Result<bool> checkAllowedNetwork(std::string_view ip) const;
};

// Is the IP address (no port, no brackets) in one of the networks? IPv4-mapped IPv6
// addresses count as IPv4. Fails with "invalid client IP address".
Result<bool> networksContain(const std::vector<ipNetwork>& nets, std::string_view ip);

struct appConfig {
    smtpServerConfig SMTPServerConfig;
    smtp::Config SMTPClientConfig;
};

// Opens, decodes and checks the configuration file at an absolute path; the error
// texts name the failing step ("Could not open configuration file for reading: ...",
// "Could not decode configuration: ...", "Could not parse SMTP server allowed
// networks: ...").
Result<appConfig> LoadConfigFile(const std::string& absPath);

// Decodes the first JSON value of a text (the rest is ignored) into a configuration.
// The error is the decoder's message alone, without the step prefix. Keys that name
// nothing are skipped; with `unknown`, each is noted there by its path, with the key it
// was probably meant to be ("smtp_server.allowed_network is ignored (did you mean
// allowed_networks?)").
Result<appConfig> decodeConfig(std::string_view text,
                               std::vector<std::string>* unknown = nullptr);

// A CIDR text ("192.0.2.0/24", "2001:db8::/32") as a network with the host bits
// cleared; fails with "invalid CIDR address: <text>".
Result<ipNetwork> parseCIDR(std::string_view text);

}  // namespace quillpost::app
