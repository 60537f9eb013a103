// The configuration check: the relay's own loading of the file, then every setting
// looked at on its own so that one run names all the problems, then (in main) the
// upstream probe and a hint for the usual mistakes behind a failed step.
#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "app.h"
#include "ctl.h"
#include "log/quote.h"
#include "smtpd/smtpd.h"

namespace quillpost::ctl {

namespace {

// Findings are appended in the order the checks run, so the printed report follows the order in
// which the settings are examined.
void add(std::vector<Finding>& out, Severity s, std::string text) {
    out.push_back(Finding{s, std::move(text)});
}

// The match is case-sensitive, which is why ProbeHint lists both "unexpected eof" and "unexpected
// EOF".
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Where the relay would listen for addr (key names it in findings), read as the relay
// reads it; empty, with the error its start would report, when it could not. The address
// is also bound for a moment, as the start would bind it: an address of another host is
// an error; a port in use (most likely by the running relay itself) or one this user may
// not bind (the service may have the capability) is worth a warning.
std::optional<smtpd::ListenAddr> checkListenAddr(std::string_view key, const std::string& addr,
                                                 std::vector<Finding>& out) {
    // This io_context only supplies an executor for the resolution and the trial bind; it is never
    // run here.
    asio::io_context io;
    auto where = smtpd::ResolveListenAddr(io.get_executor(), addr);
    // A bind is attempted only for an address that resolves, so an unresolvable address yields one
    // error, not two.
    if (!where) {
        add(out, Severity::Error, fmt::format("{}: {}", key, where.error().text));
        return std::nullopt;
    }
    // The listener lives only inside this if statement; the resolved address is returned whether
    // or not the bind succeeds.
    if (auto bound = smtpd::ListenTCP(io.get_executor(), addr); !bound) {
        const std::string& t = bound.error().text;
        // The bind error is classified by its text. Only these two texts become warnings; any
        // other failure, such as an address that belongs to another host, is an error.
        if (contains(t, "address already in use"))
            add(out, Severity::Warning,
                fmt::format("{}: {} (a running relay holds it, or another program does)", key, t));
        else if (contains(t, "permission denied"))
            add(out, Severity::Warning,
                fmt::format("{}: {} (a port below 1024 needs root or CAP_NET_BIND_SERVICE, "
                            "which the systemd unit grants)",
                            key, t));
        else
            add(out, Severity::Error, fmt::format("{}: {}", key, t));
    }
    // Even after a failed bind the address is returned, so checkServer can still look for a port
    // clash when the running relay already holds the port.
    return std::move(*where);
}

// Whether two listeners would want the same port on a common address. Port 0 takes a
// free port each time; [::] takes IPv4 as well (dual-stack, the system's default), and
// 0.0.0.0 every IPv4 address.
bool clash(const smtpd::ListenAddr& a, const smtpd::ListenAddr& b) {
    auto covers = [](const asio::ip::address& any, const asio::ip::address& other) {
        if (!any.is_unspecified()) return false;
        return any.is_v6() || other.is_v4();
    };
    // Every endpoint pair is compared, and coverage is tested both ways because either side may be
    // the wildcard. A nonzero x port that equals y's port also rules out port 0 on y.
    for (const auto& x : a.Endpoints)
        for (const auto& y : b.Endpoints)
            if (x.port() != 0 && x.port() == y.port() &&
                (x.address() == y.address() || covers(x.address(), y.address()) ||
                 covers(y.address(), x.address())))
                return true;
    return false;
}

void checkServer(const app::smtpServerConfig& sc, std::vector<Finding>& out) {
    // An unset address is checked, and quoted in the clash message, as ":25".
    const std::string addr = sc.Addr.empty() ? ":25" : sc.Addr;
    const auto smtp = checkListenAddr("smtp_server.addr", addr, out);
    // The clash test needs both addresses resolved. If either failed, its error has already been
    // added and the clash is not looked for.
    if (!sc.MetricsAddr.empty()) {
        const auto metrics = checkListenAddr("smtp_server.metrics_addr", sc.MetricsAddr, out);
        if (smtp && metrics && clash(*smtp, *metrics))
            add(out, Severity::Error,
                fmt::format("smtp_server.metrics_addr {} and addr {} share a port: the relay "
                            "cannot listen on both",
                            log::Quote(sc.MetricsAddr), log::Quote(addr)));
    }
    if (sc.ProxyProtocol && sc.ProxyProtocol->TrustedNetworks.empty())
        add(out, Severity::Warning,
            "smtp_server.proxy_protocol has no trusted_networks: every connection is refused");

    // This comparison of the two emptiness tests is true exactly when one path is set and the
    // other is not.
    if (sc.TLSCertPath.empty() != sc.TLSKeyPath.empty()) {
        add(out, Severity::Warning,
            "smtp_server: only one of tls_cert_path and tls_key_path is set: STARTTLS is not "
            "offered, and clients send their passwords in the clear");
    } else if (!sc.TLSCertPath.empty()) {
        // The pair goes through the relay's own TLS builder, so unreadable files,
        // passphrase-protected keys and mismatched pairs show the same messages as at start. The
        // built context is discarded.
        if (auto tls = app::newServerTLSConfig(sc.TLSCertPath, sc.TLSKeyPath); !tls)
            add(out, Severity::Error,
                fmt::format("smtp_server TLS key pair: {}", tls.error().text));
        else
            add(out, Severity::OK, "smtp_server TLS key pair loads and matches");
    } else if (!sc.AllowedUsers.empty()) {
        // With neither path set, a warning is given only when allowed_users exists, since without
        // users there are no passwords to expose.
        add(out, Severity::Warning,
            "smtp_server: no TLS key pair: STARTTLS is not offered, and clients send their "
            "passwords in the clear");
    }

    // A network that does not parse is reported with its index and skipped, and the remaining
    // entries are still checked.
    for (size_t i = 0; i < sc.AllowedNetworks.size(); ++i) {
        auto n = app::parseCIDR(sc.AllowedNetworks[i]);
        if (!n) {
            add(out, Severity::Error,
                fmt::format("smtp_server.allowed_networks[{}]: {}", i, n.error().text));
            continue;
        }
        bool everyone = true;
        for (uint8_t b : n->Mask) everyone = everyone && b == 0;
        if (everyone && !sc.AuthRequired)
            add(out, Severity::Warning,
                fmt::format("smtp_server.allowed_networks[{}] {} admits every address and "
                            "auth_required is not set: anyone who reaches the port can relay "
                            "through the upstream account",
                            i, log::Quote(sc.AllowedNetworks[i])));
    }
    if (!sc.AllowedUsers.empty() && !sc.AuthRequired)
        add(out, Severity::Warning,
            "smtp_server: allowed_users is set but auth_required is not: clients in "
            "allowed_networks may send without logging in");
    // Each of these warnings is independent, so one configuration can collect several of them.
    if (sc.AllowedNetworks.empty())
        add(out, Severity::Warning,
            "smtp_server.allowed_networks is empty: no message is relayed");

    // The first occurrence of a username is inserted, and each later one fails the insert and
    // warns. An empty username is recorded too, so two empty ones give two errors and one
    // duplicate warning.
    std::set<std::string> seen;
    for (size_t i = 0; i < sc.AllowedUsers.size(); ++i) {
        const auto& u = sc.AllowedUsers[i];
        if (!u) {
            // The server skips such an entry; it is worth a look, not a failed check.
            add(out, Severity::Warning,
                fmt::format("smtp_server.allowed_users[{}] is null: ignored", i));
            continue;
        }
        std::string who = fmt::format("smtp_server.allowed_users[{}] ({})", i,
                                      log::Quote(u->Username));
        // These two checks do not skip the hash check, so a single entry can produce up to three
        // findings.
        if (u->Username.empty()) add(out, Severity::Error, who + ": empty username");
        if (!seen.insert(u->Username).second)
            add(out, Severity::Warning, who + ": the same username appears more than once");
        // BcryptHashProblem returns an empty string for a hash the relay can verify.
        if (std::string p = BcryptHashProblem(u->PasswordHash); !p.empty())
            add(out, Severity::Error, fmt::format("{}: {}: this user can never log in", who, p));
    }
    if (sc.AuthRequired && sc.AllowedUsers.empty())
        add(out, Severity::Warning,
            "smtp_server: auth_required is set but allowed_users is empty: nobody can send");
}

// Only the settings are looked at here; the network is touched later by the probe in main.
void checkClient(const smtp::Config& c, std::vector<Finding>& out) {
    if (c.Host.empty()) add(out, Severity::Error, "smtp_client.host is missing");
    // Port 0 stands for an unset port, which has no default.
    if (c.Port == 0) add(out, Severity::Error, "smtp_client.port is missing (there is no default)");
    // These two port rules catch only the usual pairings. Any other port passes without comment.
    if (c.SSL && c.Port == 587)
        add(out, Severity::Warning,
            "smtp_client: ssl (TLS from the first byte) against port 587, which usually "
            "speaks STARTTLS: you probably want \"ssl\": false, \"tls\": true");
    if (!c.SSL && c.Port == 465)
        add(out, Severity::Warning,
            "smtp_client: port 465 usually expects TLS from the first byte: you probably "
            "want \"ssl\": true");
    if (c.InsecureSkipVerify)
        add(out, Severity::Warning,
            "smtp_client.insecure_skip_verify is set: any certificate is accepted");
    // With OAuth2 configured, an empty username is not reported here.
    if (!c.OAuth2 && c.Username.empty())
        add(out, Severity::Warning, "smtp_client.username is empty");
    // An empty host is skipped because it has already been reported as an error above. A localhost
    // host is exempt, since the message says credentials may be sent to it in the clear.
    if (!c.SSL && !c.TLS && !c.Host.empty() && !smtp::isLocalhost(c.Host))
        add(out, Severity::Warning,
            fmt::format("smtp_client: neither ssl nor tls is set: credentials are never sent "
                        "in the clear to {}, so authentication will fail",
                        log::Quote(c.Host)));
}

}  // namespace

// The file is read twice: once by the relay's loader and once to decode it and list keys the
// loader ignores. The per-setting checks then run on whichever configuration is available, so a
// single run reports all the problems.
std::vector<Finding> CheckConfigFile(const std::string& absPath,
                                     std::optional<app::appConfig>* loaded) {
    std::vector<Finding> out;
    // The relay's own verdict first: this is exactly what it would say at start.
    auto cfg = app::LoadConfigFile(absPath);
    if (cfg) {
        add(out, Severity::OK, fmt::format("{} loads as the relay loads it", absPath));
    } else {
        // A failed load does not end the check; the second pass still runs.
        add(out, Severity::Error, cfg.error().text);
    }
    // The text once more, for what the relay passes over in silence (a misspelt key is
    // ignored like any unknown one), and past the first problem for everything else.
    std::ifstream in(absPath, std::ios::binary);
    // If the file cannot be opened, the only finding besides this is the loader's own error.
    if (!in) return out;
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> unknown;
    // Unknown keys are collected whether or not the loader succeeded.
    auto decoded = app::decodeConfig(ss.str(), &unknown);
    for (const auto& key : unknown)
        add(out, Severity::Warning, "unknown key " + key);
    // If the relay refuses the file but the text still decodes, the decoded configuration is
    // checked and handed to the caller instead. main may then probe an upstream from a
    // configuration the relay itself would reject.
    if (!cfg) {
        if (!decoded) return out;  // not even JSON of the right shape: nothing more to say
        cfg = std::move(decoded);
    }
    checkServer(cfg->SMTPServerConfig, out);
    checkClient(cfg->SMTPClientConfig, out);
    // cfg is not read after this move.
    if (loaded) *loaded = std::move(*cfg);
    return out;
}

// The hint comes from matching substrings of the error text against the step that failed.
std::string ProbeHint(const smtp::ProbeReport& r, const smtp::Config& cfg) {
    const std::string& e = r.Error;
    bool certProblem = contains(e, "failed to verify certificate");
    // certHint is built once and shared by the TLS and StartTLS steps. A name mismatch gets the
    // host-name advice; any other verification failure gets the trust advice.
    std::string certHint =
        contains(e, "hostname mismatch") || contains(e, "IP address mismatch")
            ? fmt::format("the upstream's certificate does not name {}: use the host name the "
                          "provider documents (the one on its certificate), not an alias or "
                          "an IP address",
                          log::Quote(cfg.Host))
            : "the upstream's certificate is not trusted by this system (self-signed, an "
              "unknown authority or expired); insecure_skip_verify turns the check off, for "
              "testing only";
    // TLS record parsing errors on the first bytes: the server answered in plain text.
    bool plainAnswer = contains(e, "wrong version number") || contains(e, "packet length") ||
                       contains(e, "record layer failure") || contains(e, "http request") ||
                       contains(e, "unexpected eof") || contains(e, "unexpected EOF");
    // Each case returns either a hint or an empty string. Within a case, the first matching test
    // wins.
    switch (r.Failed) {
        case smtp::ProbeStep::None:
            return "";
        case smtp::ProbeStep::Connect:
            if (contains(e, "refused"))
                return fmt::format("nothing accepts connections at {}: check host and port",
                                   r.Address);
            if (contains(e, "lookup"))
                return fmt::format("the name {} does not resolve: check smtp_client.host",
                                   log::Quote(cfg.Host));
            if (contains(e, "timeout"))
                return "no answer to the connection attempt: a firewall may drop it (many "
                       "networks block outgoing port 25)";
            return "";
        case smtp::ProbeStep::TLS:
            // Certificate failures are tested before the plain-text symptoms.
            if (certProblem) return certHint;
            if (plainAnswer)
                return fmt::format(
                    "the server at {} does not speak TLS from the first byte; ports such as "
                    "587 and 25 start in plain text and upgrade with STARTTLS: set \"ssl\": "
                    "false, \"tls\": true",
                    r.Address);
            return "";
        case smtp::ProbeStep::Greeting:
            // Only without ssl: a port that expects TLS from the first byte waits for the client's
            // handshake and never sends a greeting.
            if (contains(e, "timeout") && !cfg.SSL)
                return fmt::format(
                    "no greeting from {}: the port may expect TLS from the first byte (such "
                    "as 465): set \"ssl\": true",
                    r.Address);
            if (!cfg.SSL && (contains(e, "short response") || contains(e, "invalid response")))
                return "the server did not answer in SMTP: is this the right port, or does it "
                       "expect TLS from the first byte (\"ssl\": true)?";
            return "";
        case smtp::ProbeStep::EHLO:
            return "";
        case smtp::ProbeStep::StartTLS:
            if (certProblem) return certHint;
            // When STARTTLS was offered and the failure is not a certificate problem, no hint is
            // given beyond the error.
            if (!r.Extensions.contains("STARTTLS"))
                return "the server does not offer STARTTLS on this port: use the provider's "
                       "submission port (587 with \"tls\": true, or 465 with \"ssl\": true)";
            return "";
        case smtp::ProbeStep::Auth: {
            // Tests are ordered from the most specific cause to the reply codes: encryption, OAuth
            // mechanisms, OAuth in general, password mechanisms, missing AUTH, and finally the
            // codes.
            if (contains(e, "unencrypted connection"))
                return "credentials are only sent over TLS (or to localhost): set \"tls\": true "
                       "(STARTTLS) or \"ssl\": true";
            if (cfg.OAuth2) {
                bool oauth = false;
                for (const auto& m : r.AuthMechs)
                    oauth = oauth || m == "XOAUTH2" || m == "OAUTHBEARER";
                if (!oauth)
                    return r.AuthMechs.empty()
                               ? "the upstream offers no AUTH here, so no OAuth 2.0 login: "
                                 "check host, port and tls/ssl against the provider's "
                                 "documentation"
                               : fmt::format("the upstream offers no OAuth 2.0 login "
                                             "(XOAUTH2 or OAUTHBEARER), only {}: use a "
                                             "password (username and password) instead of "
                                             "smtp_client.oauth2",
                                             log::List(r.AuthMechs));
            }
            // Every configuration with OAuth2 returns here at the latest, so the password checks
            // and reply codes below apply only to password login.
            if (cfg.OAuth2 || contains(e, "OAuth") || contains(e, "token"))
                return "the OAuth 2.0 settings did not yield a token the upstream accepts: "
                       "check client id, secret, refresh token and scope, that the token's "
                       "account is smtp_client.username, and that the mailbox allows SMTP "
                       "login";
            // A password login is possible only through PLAIN or LOGIN.
            bool password = false;
            for (const auto& m : r.AuthMechs) password = password || m == "PLAIN" || m == "LOGIN";
            if (!cfg.OAuth2 && !r.AuthMechs.empty() && !password)
                return fmt::format(
                    "the upstream refuses password login here: it offers only {}; use OAuth "
                    "2.0 (smtp_client.oauth2) or the provider's app passwords",
                    log::List(r.AuthMechs));
            // r.Encrypted separates a server that never offers AUTH from one that offers it only
            // after TLS.
            if (!cfg.OAuth2 && r.AuthMechs.empty())
                return r.Encrypted ? "the upstream offers no AUTH at all on this port"
                                   : "the upstream offers no AUTH before TLS: set \"tls\": "
                                     "true (STARTTLS) or \"ssl\": true";
            // 534 and 5.7.9 are tested before 535 and 5.7.8, so the app-password advice wins.
            // Leaving out the first letter of "pplication" matches both "Application" and
            // "application".
            if (contains(e, "534") || contains(e, "5.7.9") || contains(e, "pplication-specific"))
                return "the provider refuses the account password for SMTP: create an app "
                       "password or use OAuth 2.0 (smtp_client.oauth2)";
            if (contains(e, "535") || contains(e, "5.7.8") || contains(e, "454"))
                return "the upstream refused the user name or password: check smtp_client."
                       "username and password (some providers require an app password, or "
                       "refuse plain-text login altogether)";
            return "";
        }
        // A failure at QUIT means every earlier step succeeded.
        case smtp::ProbeStep::Quit:
            return "the upstream accepted the login; a failed QUIT does not stop deliveries";
    }
    // This is reached only for a value that no case handles.
    return "";
}

// Only what the report holds is printed, step by step. The failure line and any hint come last.
std::vector<Finding> DescribeProbe(const smtp::ProbeReport& r, const smtp::Config& cfg) {
    std::vector<Finding> out;
    // This relies on ProbeStep values rising in the order the probe takes the steps. For example,
    // with Failed at TLS, Connect is lower and is reported as reached.
    auto reached = [&](smtp::ProbeStep s) {
        return r.Failed == smtp::ProbeStep::None || static_cast<int>(r.Failed) > static_cast<int>(s);
    };
    if (reached(smtp::ProbeStep::Connect))
        add(out, Severity::OK, fmt::format("upstream connect {}", r.Address));
    if (r.Encrypted)
        add(out, Severity::OK,
            fmt::format("upstream TLS {} {}{}", r.TLSVersion, r.TLSCipher,
                        cfg.SSL ? " (from the first byte)" : " (STARTTLS)"));
    for (size_t i = 0; i < r.CertChain.size(); ++i)
        add(out, Severity::OK, fmt::format("upstream certificate [{}] {}", i, r.CertChain[i]));
    if (!r.Greeting.empty())
        add(out, Severity::OK, fmt::format("upstream greeting: 220 {}", r.Greeting));
    if (!r.Extensions.empty()) {
        std::vector<std::string> ext;
        // Each extension appears as its keyword followed by its parameter when it has one, for
        // example "SIZE 35882577".
        for (const auto& [k, v] : r.Extensions) ext.push_back(v.empty() ? k : k + " " + v);
        add(out, Severity::OK, fmt::format("upstream extensions: {}", log::List(ext)));
    }
    // The token URL is shown through ShownURL. The field is left empty when OAuth2 is not
    // configured.
    if (r.TokenFetched)
        add(out, Severity::OK,
            fmt::format("oauth2 token from {}: valid for {}s, scope {}",
                        cfg.OAuth2 ? smtp::ShownURL(cfg.OAuth2->TokenURL) : "",
                        r.TokenLifetime.count(),
                        r.TokenScope.empty() ? "(not stated)" : log::Quote(r.TokenScope)));
    if (r.Authenticated)
        add(out, Severity::OK,
            fmt::format("upstream AUTH {} accepted for {}", r.AuthMechanism,
                        log::Quote(cfg.Username)));
    // A QUIT failure is only a warning, so print does not count it and the exit status can still
    // be 0.
    if (r.Failed != smtp::ProbeStep::None) {
        add(out, r.Failed == smtp::ProbeStep::Quit ? Severity::Warning : Severity::Error,
            fmt::format("upstream {} failed: {}", smtp::ProbeStepName(r.Failed), r.Error));
        if (std::string h = ProbeHint(r, cfg); !h.empty())
            add(out, Severity::Hint, h);
    } else {
        // Only a report with no failed step ends with this line.
        add(out, Severity::OK, "upstream QUIT: the upstream would take deliveries");
    }
    return out;
}

}  // namespace quillpost::ctl
