// The relay policy: who may authenticate (bcrypt hashes of the configured users) and
// whose messages are carried upstream (the client's IP address in an allowed network).
#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <thread>

#include "app.h"
#include "log/quote.h"
#include "netio/handoff.h"

namespace quillpost::app {

namespace {

constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// bcrypt costs tens of milliseconds of CPU per attempt; a burst of logins runs here
// instead of on the threads that serve connections.
asio::thread_pool& hashPool() {
    static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

std::unexpected<Error> addrError(std::string_view addr, std::string_view why) {
    return Fail(fmt::format("address {}: {}", addr, why));
}

}  // namespace

bool bcryptVerify(std::string_view password, std::string_view hash) {
    // The hashing routine takes a C string: a password with a NUL byte would be cut
    // short there and could verify as its own prefix.
    if (password.find('\0') != password.npos) return false;
    if (hash.size() < 59 || hash[0] != '$' || hash[1] != '2') return false;
    size_t n = 3;  // past "$2$"
    if (hash[2] != '$') {
        if (hash[3] != '$') return false;
        n = 4;  // a minor letter: $2a$, $2b$, $2y$, ...
    }
    if (!std::isdigit(static_cast<unsigned char>(hash[n])) ||
        !std::isdigit(static_cast<unsigned char>(hash[n + 1])) || hash[n + 2] != '$')
        return false;
    int cost = (hash[n] - '0') * 10 + (hash[n + 1] - '0');
    if (cost < 4 || cost > 31) return false;
    std::string_view salt = hash.substr(n + 3, 22);
    std::string_view digest = hash.substr(n + 3 + 22);
    if (salt.size() != 22 || digest.size() != 31) return false;
    if (salt.find_first_not_of(kBcryptAlphabet) != salt.npos) return false;

    // Every minor version computes the standard bcrypt; $2b$ is the name under which
    // the system library computes exactly that.
    std::string setting = fmt::format("$2b${:02d}${}", cost, salt);
    // bcrypt reads the first 72 bytes only; the system routine refuses 512 or more
    // outright, where bcrypt itself would still compare the first 72.
    std::string pw(password.substr(0, 72));
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (out == nullptr || out[0] == '*' || std::strlen(out) != 60) return false;
    // Only the digest is compared: the library writes the salt's last character in its
    // canonical form, which a hash made elsewhere need not use.
    bool ok = CRYPTO_memcmp(out + 29, digest.data(), 31) == 0;
    OPENSSL_cleanse(data.get(), sizeof *data);
    return ok;
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
    size_t i = hp.rfind(':');
    if (i == hp.npos) return addrError(hp, "missing port in address");
    std::string_view host;
    size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        size_t end = hp.find(']');
        if (end == hp.npos) return addrError(hp, "missing ']' in address");
        if (end + 1 == hp.size()) return addrError(hp, "missing port in address");
        if (end + 1 != i) {
            if (hp[end + 1] == ':') return addrError(hp, "too many colons in address");
            return addrError(hp, "missing port in address");
        }
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        if (host.find(':') != host.npos) return addrError(hp, "too many colons in address");
    }
    if (hp.substr(j).find('[') != hp.npos) return addrError(hp, "unexpected '[' in address");
    if (hp.substr(k).find(']') != hp.npos) return addrError(hp, "unexpected ']' in address");
    return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

asio::awaitable<Result<bool>> appState::handleAuth(std::string remoteAddr, std::string mechanism,
                                                   std::string username, std::string password,
                                                   std::string challenge) {
    (void)mechanism;
    (void)challenge;
    bool matched = false;
    for (const auto& user : config.SMTPServerConfig.AllowedUsers) {
        if (!user || user->Username != username) continue;
        matched = true;
        auto ok = co_await netio::AwaitHandoff<bool>([&](auto h) {
            asio::post(hashPool(), [h, password, hash = user->PasswordHash] {
                h->Deliver(bcryptVerify(password, hash));
            });
        });
        if (ok.value_or(false)) {
            counters->Auth(true);
            co_return true;
        }
        log->Warningf("RELAY FAIL: User {} matched, but password did not match ({})",
                      log::Quote(username), remoteAddr);
    }
    if (!matched)
        log->Warningf("RELAY FAIL: User {} did not match any configured users ({})",
                      log::Quote(username), remoteAddr);
    counters->Auth(false);
    co_return false;
}

asio::awaitable<Status> appState::handleMail(std::string remoteAddr, std::string from,
                                             const std::vector<std::string>& to,
                                             std::string_view data, bool verbatim) {
    auto hostport = splitHostPort(remoteAddr);
    if (!hostport) {
        log->Warningf("RELAY FAIL: Unable to parse remote address {}: {}", log::Quote(remoteAddr),
                      hostport.error().text);
        counters->Refused(metrics::Refusal::Network);
        co_return Fail("554 5.7.1 Relay access denied");
    }
    const std::string host = hostport->first;

    auto allowed = config.SMTPServerConfig.checkAllowedNetwork(host);
    if (!allowed) {
        log->Warningf("RELAY FAIL: Unable to check if IP {} is allowed: {}", host,
                      allowed.error().text);
        counters->Refused(metrics::Refusal::Network);
        co_return Fail(fmt::format("554 5.7.1 <{}>: Relay access denied", host));
    }
    if (!*allowed) {
        log->Warningf("RELAY FAIL: IP {} is not allowed", host);
        counters->Refused(metrics::Refusal::Network);
        co_return Fail(fmt::format("554 5.7.1 <{}>: Relay access denied", host));
    }

    smtp::MailFromTo envelope;
    envelope.From = from;
    envelope.To = to;
    const std::string& upstream = config.SMTPClientConfig.Host;
    const std::string rcpts = log::List(to);
    // The client hears of the message as soon as the upstream has taken it; the QUIT
    // that follows cannot change that, and a failed one is only worth a warning.
    auto quitDone = [this, host, upstream, from, rcpts](Status quit) {
        if (quit) return;
        counters->QuitFailed();
        log->Warningf("RELAY WARN: {} -> {} / <{}> -> <{}>: message accepted upstream, but: {}",
                      host, upstream, from, rcpts, quit.error().text);
    };
    const auto started = std::chrono::steady_clock::now();
    Status sent = co_await smtp->SendRawBytesQuitAfter(
        envelope, data, verbatim ? smtp::DataForm::Verbatim : smtp::DataForm::Raw,
        std::move(quitDone));
    counters->ObserveDelivery(std::chrono::steady_clock::now() - started, data.size());
    if (!sent) {
        log->Errorf("RELAY FAIL: {} -> {} / <{}> -> <{}>: {}", host, upstream, from, rcpts,
                    sent.error().text);
        counters->Failed(sent.error().kind);
        co_return Fail("451 4.3.5 Unable to process mail");
    }
    log->Infof("RELAY OK: {} -> {} / <{}> -> <{}>", host, upstream, from, rcpts);
    counters->Relayed();
    co_return Status{};
}

}  // namespace quillpost::app
