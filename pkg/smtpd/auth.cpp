// EHLO with its capability list, and the server side of AUTH (LOGIN, PLAIN, CRAM-MD5).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "smtpd/session.h"

namespace quillpost::smtpd {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three input bytes become four alphabet characters; a one-byte tail gives two characters
// plus "==", and a two-byte tail three plus "=". For example, "ab" gives v = 0x616200, indexes 24,
// 22, 8, and so "YWI=".
std::string b64encode(std::string_view in) {
    std::string out;
    // Four output characters for every started group of three input bytes.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    }
    if (in.size() - i == 1) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
    }
    return out;
}

// Standard alphabet with "=" padding required; anything else is refused.
std::optional<std::string> b64decode(std::string_view in) {
    // A length that is not a multiple of four is refused; empty input passes the loop untouched
    // and decodes to an empty string.
    if (in.size() % 4 != 0) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int pad = 0;
        // "=" counts as padding only in the last group. Anywhere else it reaches val, which
        // returns -1, so the input is refused.
        if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = val(in[i + k]);
            if (v[k] < 0) return std::nullopt;
        }
        // Padded positions stay 0, so their low bytes of n are zero, and the pad checks below do
        // not emit them.
        unsigned n =
            unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

constexpr const char* kDecodeError = "501 5.5.2 Syntax error (unable to decode)";
constexpr const char* kParseError = "501 5.5.2 Syntax error (unable to parse)";

}  // namespace

// CRAM-MD5 is on by default, LOGIN and PLAIN only once TLS is up. An entry in srv_->AuthMechs
// overrides a default whatever tls_ is, but names outside these three are ignored, so the map
// always holds exactly these keys.
std::map<std::string, bool> session::authMechs() const {
    std::map<std::string, bool> mechs{{"CRAM-MD5", true}, {"LOGIN", tls_}, {"PLAIN", tls_}};
    for (auto& [name, on] : mechs) {
        auto it = srv_->AuthMechs.find(name);
        if (it != srv_->AuthMechs.end()) on = it->second;
    }
    return mechs;
}

// Each capability line but the last uses the "250-" continuation form. STARTTLS is offered only
// when TLS is configured and not yet active.
std::string session::makeEHLOResponse() const {
    std::string r = fmt::format("250-{} greets {}\r\n250-SIZE {}\r\n", srv_->Hostname, remoteName_,
                                srv_->MaxSize);
    if (srv_->TLSConfig && !tls_) r += "250-STARTTLS\r\n";
    if (srv_->AuthHandler) {
        // Clients that take the first name they know get PLAIN before LOGIN: the same
        // secrecy in one round trip instead of three. CRAM-MD5, where on, leads because it
        // never puts the password on the wire.
        const auto mechs = authMechs();
        std::string names;
        for (const char* name : {"CRAM-MD5", "PLAIN", "LOGIN"}) {
            // at cannot throw: authMechs always returns all three names.
            if (!mechs.at(name)) continue;
            if (!names.empty()) names += ' ';
            names += name;
        }
        // With every mechanism off, the AUTH line is left out entirely.
        if (!names.empty()) r += "250-AUTH " + names + "\r\n";
    }
    r += "250 ENHANCEDSTATUSCODES";
    return r;
}

asio::awaitable<bool> session::cmdEhlo(std::string arg) {
    remoteName_ = std::move(arg);
    co_await writef(makeEHLOResponse());
    reset();
    co_return true;
}

// Refusals are checked in order: no handler (502), already authenticated (503), mid-transaction
// (503), no mechanism (501), unknown or disabled mechanism (504). Returning true keeps the session
// open; false ends it.
asio::awaitable<bool> session::cmdAuth(std::string arg) {
    if (!srv_->AuthHandler) {
        co_await writef("502 5.5.1 Command not implemented");
        co_return true;
    }
    if (authenticated_) {
        co_await writef(
            "503 5.5.1 Bad sequence of commands (already authenticated for this session)");
        co_return true;
    }
    if (hasFrom_ || !rcpts_.empty()) {
        co_await writef(
            "503 5.5.1 Bad sequence of commands (AUTH not permitted during mail transaction)");
        co_return true;
    }
    std::string mech, initial;
    // The mechanism runs up to the first space, and the trimmed rest is the initial response. For
    // example, "plain  xyz" gives mech "PLAIN" and initial "xyz".
    auto sp = arg.find(' ');
    if (sp == std::string::npos) {
        mech = arg;
    } else {
        mech = arg.substr(0, sp);
        initial = trimSpace(std::string_view(arg).substr(sp + 1));
    }
    // The same upper case and white space as the command's own verb and argument.
    mech = upper(mech);
    if (mech.empty()) {
        co_await writef("501 5.5.4 Malformed AUTH input (argument required)");
        co_return true;
    }
    auto mechs = authMechs();
    auto it = mechs.find(mech);
    // A disabled mechanism gets the same reply as an unknown one.
    if (it == mechs.end() || !it->second) {
        co_await writef("504 5.5.4 Unrecognized authentication type");
        co_return true;
    }
    AuthOutcome out;
    if (mech == "LOGIN") {
        out = co_await handleAuthLogin(std::move(initial));
    } else if (mech == "PLAIN") {
        out = co_await handleAuthPlain(std::move(initial));
    } else {
        out = co_await handleAuthCramMD5();
    }
    // Set before any error handling, so every outcome that is not an acceptance leaves the session
    // unauthenticated.
    authenticated_ = out.accepted;
    if (out.readErr) {
        // A timeout gets its own reply and closes the session. Any read error other than an
        // over-long line closes it without a reply.
        if (out.readErr == asio::error::timed_out) {
            co_await replyTimeout();
            co_return false;
        }
        // An over-long answer is refused like any other malformed one.
        if (out.readErr != SessionError::lineTooLong) co_return false;
        out.errText = "500 5.5.2 Syntax error, line too long";
    }
    if (!out.errText.empty()) {
        co_await writef(std::move(out.errText));
    } else if (out.accepted) {
        co_await writef("235 2.7.0 Authentication successful");
    } else {
        co_await writef("535 5.7.8 Authentication credentials invalid");
    }
    co_return true;
}

// A handler failure's text becomes the reply as it stands, with accepted left false; otherwise the
// handler's answer decides acceptance.
asio::awaitable<session::AuthOutcome> session::callAuthHandler(std::string mech, std::string user,
                                                               std::string pass,
                                                               std::string challenge) {
    AuthOutcome out;
    Result<bool> r = co_await srv_->AuthHandler(remoteAddr_, std::move(mech), std::move(user),
                                                std::move(pass), std::move(challenge));
    if (!r) {
        out.errText = r.error().text;
    } else {
        out.accepted = *r;
    }
    co_return out;
}

asio::awaitable<session::AuthOutcome> session::handleAuthLogin(std::string initial) {
    AuthOutcome out;
    std::string encoded = std::move(initial);
    // A user name given on the AUTH line skips the first prompt; only the password prompt then
    // follows.
    if (encoded.empty()) {
        co_await writef("334 " + b64encode("Username:"));
        LineResult in = co_await readLine(true);
        if (in.ec) {
            out.readErr = in.ec;
            co_return out;
        }
        encoded = std::move(in.line);
    }
    auto user = b64decode(encoded);
    if (!user) {
        out.errText = kDecodeError;
        co_return out;
    }
    co_await writef("334 " + b64encode("Password:"));
    LineResult in = co_await readLine(true);
    if (in.ec) {
        out.readErr = in.ec;
        co_return out;
    }
    auto pass = b64decode(in.line);
    if (!pass) {
        out.errText = kDecodeError;
        co_return out;
    }
    // LOGIN has no server challenge, so the handler gets an empty one.
    co_return co_await callAuthHandler("LOGIN", std::move(*user), std::move(*pass), std::string());
}

asio::awaitable<session::AuthOutcome> session::handleAuthPlain(std::string initial) {
    AuthOutcome out;
    std::string encoded = std::move(initial);
    if (encoded.empty()) {
        // With no initial response, an empty 334 challenge asks the client for it.
        co_await writef("334 ");
        LineResult in = co_await readLine(true);
        if (in.ec) {
            out.readErr = in.ec;
            co_return out;
        }
        encoded = std::move(in.line);
    }
    auto decoded = b64decode(encoded);
    if (!decoded) {
        out.errText = kDecodeError;
        co_return out;
    }
    // Splits at every NUL into authorisation identity, user and password. Only the last two reach
    // the handler. For example, "\0u\0p" gives {"", "u", "p"}.
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (;;) {
        auto nul = decoded->find('\0', pos);
        fields.push_back(
            decoded->substr(pos, nul == std::string::npos ? std::string::npos : nul - pos));
        if (nul == std::string::npos) break;
        pos = nul + 1;
    }
    // Exactly three fields are required: "u\0p" gives two, and "\0u\0p\0" gives four because of
    // its trailing empty field, so both are refused.
    if (fields.size() != 3) {
        out.errText = kParseError;
        co_return out;
    }
    co_return co_await callAuthHandler("PLAIN", std::move(fields[1]), std::move(fields[2]),
                                       std::string());
}

asio::awaitable<session::AuthOutcome> session::handleAuthCramMD5() {
    AuthOutcome out;
    // The challenge combines the process id, the nanoseconds within the current second and the
    // server host name, for example "<1234.567@host>".
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
    std::string challenge = fmt::format("<{}.{}@{}>", ::getpid(), nanos, srv_->Hostname);
    co_await writef("334 " + b64encode(challenge));
    LineResult in = co_await readLine(true);
    if (in.ec) {
        out.readErr = in.ec;
        co_return out;
    }
    // A lone "*" cancels the exchange and is checked before decoding, since it is not valid
    // base64.
    if (in.line == "*") {
        out.errText = "501 5.7.0 Authentication cancelled";
        co_return out;
    }
    auto decoded = b64decode(in.line);
    if (!decoded) {
        out.errText = kDecodeError;
        co_return out;
    }
    // Fields are split at every blank; only the first two (user, digest) count.
    auto sp1 = decoded->find(' ');
    if (sp1 == std::string::npos) {
        out.errText = kParseError;
        co_return out;
    }
    // For example, "u abc def" gives user "u" and digest "abc"; with no second space, the digest
    // runs to the end.
    auto sp2 = decoded->find(' ', sp1 + 1);
    std::string user = decoded->substr(0, sp1);
    std::string digest =
        decoded->substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    // The handler receives the exact challenge sent, so it can check the digest against it.
    co_return co_await callAuthHandler("CRAM-MD5", std::move(user), std::move(digest),
                                       std::move(challenge));
}

}  // namespace quillpost::smtpd
