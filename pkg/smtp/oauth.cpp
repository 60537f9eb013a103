// The token source: the settings' secrets, the HTTPS exchange with the token endpoint
// and the cache every delivery shares.
#include "oauth.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "log/quote.h"
#include "netio/handoff.h"

namespace quillpost::smtp {

namespace {

using clock = std::chrono::steady_clock;
using json = nlohmann::json;

// A token endpoint's answer is a small JSON object; anything larger is not one.
constexpr size_t kMaxBody = 1 << 20;
// Upper bound on a secret file's size. Reading fails once the text read grows past it, so a
// wrongly named large file is never loaded whole.
constexpr size_t kMaxSecret = 64 * 1024;
// Cap on how many bytes of an endpoint's or libcurl's text reach a log line.
constexpr size_t kMaxReported = 300;
// Tokens whose lifetime the endpoint does not state are trusted this long.
constexpr std::chrono::seconds kAssumedLifetime{600};

// Strips spaces, tabs, CR and LF at both ends, e.g. " ab\n" gives "ab". An all-blank input gives
// an empty string.
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Endpoint texts go into log lines: control characters become spaces, length is bounded.
std::string printable(std::string_view s) {
    // The input is cut to kMaxReported bytes first, so the replacement loop never touches more
    // than that.
    std::string out(s.substr(0, kMaxReported));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// Returns the file's content trimmed, or a failure. `key` only names the setting in error texts.
// The descriptor is closed on every return path.
Result<std::string> readSecret(const std::string& path, std::string_view key) {
    // A file name cannot hold a NUL byte; open() would read the file named by the part
    // before it.
    if (path.find('\0') != std::string::npos)
        return Fail(fmt::format("oauth2.{}: open {}: {}", key, path, ErrnoText(EINVAL)));
    // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("oauth2.{}: open {}: {}", key, path, ErrnoText(errno)));
    struct stat st {};
    // fstat on the open descriptor checks the very file being read, not whatever the path names
    // later. Directories, FIFOs and devices are refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(fmt::format("oauth2.{}: {} is not a regular file", key, path));
    }
    // Any group or other read bit fails, e.g. 0640 is refused while 0600 or 0400 passes. Write
    // bits alone are not checked.
    if (st.st_mode & (S_IRGRP | S_IROTH)) {
        ::close(fd);
        return Fail(fmt::format(
            "oauth2.{}: {} is readable by group or others (mode {:04o}); it holds a secret: "
            "make it readable by its owner only (chmod 600)",
            key, path, st.st_mode & 07777));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        // Reads 4 KiB at a time until end of file. A read interrupted by a signal is retried.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Fail(fmt::format("oauth2.{}: read {}: {}", key, path, ErrnoText(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each append, so the text can pass kMaxSecret by at most one chunk before
        // the failure.
        if (text.size() > kMaxSecret) {
            ::close(fd);
            return Fail(fmt::format("oauth2.{}: {} is too large to hold a secret", key, path));
        }
    }
    ::close(fd);
    // A trailing newline left by an editor, or added by writeSecretAtomically, is not part of the
    // secret.
    text = trim(text);
    // A file holding only whitespace counts as empty.
    if (text.empty()) return Fail(fmt::format("oauth2.{}: {} is empty", key, path));
    return text;
}

// Replaces the file's content in one step, so that a crash leaves either the old or
// the new token, never half of one; the new file gets the old one's permissions and,
// where the system lets it, its owner (a run as root must not leave a file the service
// user cannot read). A symbolic link is followed: the file it names is the one updated.
Status writeSecretAtomically(const std::string& link, const std::string& secret) {
    // realpath resolves every link, so the temporary file is created in the target's own
    // directory. It then shares the target's file system, which rename below needs.
    char* real = ::realpath(link.c_str(), nullptr);
    if (real == nullptr) return Fail(fmt::format("stat {}: {}", link, ErrnoText(errno)));
    const std::string path(real);
    std::free(real);
    struct stat st {};
    // The target's owner, group and mode are taken for the new file.
    if (::stat(path.c_str(), &st) != 0)
        return Fail(fmt::format("stat {}: {}", path, ErrnoText(errno)));
    // mkstemp replaces the six X with a unique suffix and creates the file exclusively, with mode
    // 0600.
    std::string tmpl = path + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return Fail(fmt::format("create a file beside {}: {}", path, ErrnoText(errno)));
    // The common error path once the temporary file exists. It saves errno before close and unlink
    // can change it, removes the partial file and names the temporary path in the message.
    auto fail = [&](std::string what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return Fail(fmt::format("{} {}: {}", what, tmpl, ErrnoText(err)));
    };
    // Only root may give a file away; anyone else's new file stays their own, as the
    // old one most likely was, and the token is still worth saving.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
    // Copies the permission bits, setuid, setgid and sticky included, over mkstemp's 0600.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod");
    // One newline is appended. readSecret trims it off when the file is read back.
    std::string text = secret + "\n";
    size_t off = 0;
    // write may take fewer bytes than asked; the loop resumes from `off` until the whole text is
    // written.
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write");
        off += static_cast<size_t>(n);
    }
    // Data reaches the disk before the new name points at it; otherwise a crash could leave the
    // name on an empty file.
    if (::fsync(fd) != 0) return fail("fsync");
    ::close(fd);
    // rename replaces the target in one step on the same file system; on failure the temporary
    // file is removed.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return Fail(fmt::format("rename {} to {}: {}", tmpl, path, ErrnoText(err)));
    }
    return Ok();
}

// Percent-encodes for an application/x-www-form-urlencoded body. Only letters, digits and "-._~"
// pass unchanged; every other byte becomes %XX in upper-case hex, e.g. "a b/c" gives "a%20b%2Fc".
std::string formEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The refresh-token grant wins whenever a refresh token is set. E.g. ClientID "app", RefreshToken
// "r1", no secret, no scope gives "grant_type=refresh_token&refresh_token=r1&client_id=app".
std::string buildForm(const OAuth2Config& c) {
    std::string form;
    auto add = [&](std::string_view k, std::string_view v) {
        // An ampersand goes only between pairs, never first.
        if (!form.empty()) form += '&';
        form += k;
        form += '=';
        form += formEscape(v);
    };
    if (!c.RefreshToken.empty()) {
        add("grant_type", "refresh_token");
        add("refresh_token", c.RefreshToken);
    } else {
        add("grant_type", "client_credentials");
    }
    add("client_id", c.ClientID);
    if (!c.ClientSecret.empty()) add("client_secret", c.ClientSecret);
    if (!c.Scope.empty()) add("scope", c.Scope);
    return form;
}

// An absent key and a non-string value both give an empty string, which callers treat as "not
// sent".
std::string jsonString(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// expires_in is a number by the standard; some endpoints send it as a string. A
// lifetime is held to a day: a token is fetched at least that often, and an absurd
// figure cannot overflow the clock.
constexpr long long kMaxLifetime = 24 * 3600;

// Gives seconds within [0, kMaxLifetime], or nullopt when the key is absent or unusable. E.g. 3600
// gives 3600, -5 gives 0, 1e9 gives 86400, "3599" gives 3599, while "3599.5", "" and true give
// nullopt.
std::optional<long long> jsonSeconds(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    // Unsigned is tested first because the JSON library reports non-negative integers as unsigned.
    // The min is taken before the cast, so huge values fit a long long.
    if (it->is_number_unsigned())
        return static_cast<long long>(std::min<uint64_t>(it->get<uint64_t>(), kMaxLifetime));
    if (it->is_number_integer())
        return std::clamp<long long>(it->get<long long>(), 0, kMaxLifetime);
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (std::isnan(d)) return std::nullopt;
        return static_cast<long long>(std::clamp<double>(d, 0, kMaxLifetime));
    }
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        // At most 11 digits keeps stoll within range, and the digits-only test means stoll cannot
        // throw.
        if (!s.empty() && s.size() < 12 && s.find_first_not_of("0123456789") == std::string::npos)
            return std::min(std::stoll(s), kMaxLifetime);
    }
    return std::nullopt;
}

// libcurl write callback: appends each chunk to the body string given through CURLOPT_WRITEDATA.
// Returning less than the chunk's size makes libcurl abort the transfer with a write error, so a
// body over kMaxBody fails the request.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    if (body->size() + size * n > kMaxBody) return 0;  // makes the transfer fail
    body->append(data, size * n);
    return size * n;
}

// Adds the extra CA file to the store libcurl built from the system's roots.
CURLcode addCAFile(CURL*, void* sslctx, void* user) {
    // `user` is the caFile string CurlPost passes through CURLOPT_SSL_CTX_DATA. It lives until
    // curl_easy_perform returns.
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    // An error code returned here aborts the TLS handshake.
    if (X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}  // namespace

// Checks the settings and fills ClientSecret and RefreshToken from their files, in place. The
// grant checks come last because they need the secrets read from files.
Status LoadOAuth2Secrets(OAuth2Config& c) {
    if (c.TokenURL.empty()) return Fail("oauth2.token_url is required");
    std::string scheme = c.TokenURL.substr(0, 8);
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme != "https://")
        return Fail(fmt::format("oauth2.token_url: {} is no https:// URL",
                                log::Quote(ShownURL(c.TokenURL))));
    if (c.ClientID.empty()) return Fail("oauth2.client_id is required");
    if (!c.ClientSecret.empty() && !c.ClientSecretFile.empty())
        return Fail("oauth2: client_secret and client_secret_file are both set; keep one");
    if (!c.RefreshToken.empty() && !c.RefreshTokenFile.empty())
        return Fail("oauth2: refresh_token and refresh_token_file are both set; keep one");
    if (!c.ClientSecretFile.empty()) {
        auto s = readSecret(c.ClientSecretFile, "client_secret_file");
        if (!s) return std::unexpected(s.error());
        c.ClientSecret = std::move(*s);
    }
    if (!c.RefreshTokenFile.empty()) {
        auto s = readSecret(c.RefreshTokenFile, "refresh_token_file");
        if (!s) return std::unexpected(s.error());
        c.RefreshToken = std::move(*s);
    }
    // A CA file that cannot be read would fail every token request; say so at start.
    if (c.CAFile.find('\0') != std::string::npos)
        return Fail(fmt::format("oauth2.ca_file: open {}: {}", c.CAFile, ErrnoText(EINVAL)));
    if (!c.CAFile.empty()) {
        // access tests readability by the real user ID. The load below then tests the content.
        if (::access(c.CAFile.c_str(), R_OK) != 0)
            return Fail(fmt::format("oauth2.ca_file: open {}: {}", c.CAFile, ErrnoText(errno)));
        // A throwaway store used only to test that the file parses. The unique_ptr frees it on
        // either outcome.
        std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
        // OpenSSL's per-thread error queue is cleared before and after, so a failed load leaves no
        // entries for later TLS calls on this thread.
        ERR_clear_error();
        if (!store || X509_STORE_load_file(store.get(), c.CAFile.c_str()) != 1) {
            ERR_clear_error();
            return Fail(fmt::format("oauth2.ca_file: {} holds no PEM certificate", c.CAFile));
        }
    }
    // The refresh-token grant needs only the client ID. Client credentials also need a secret and
    // a scope.
    if (c.RefreshToken.empty()) {
        // The client-credentials grant: the application logs in as itself.
        if (c.ClientSecret.empty())
            return Fail(
                "oauth2: without a refresh token, client_secret (or client_secret_file) is "
                "required");
        if (c.Scope.empty()) return Fail("oauth2: without a refresh token, scope is required");
    }
    return Ok();
}

// Any HTTP answer, 4xx and 5xx included, comes back as a status and body. Only transport failures,
// such as DNS, TLS, a timeout or an oversized body, become errors.
Result<HTTPResponse> CurlPost(const std::string& url, const std::string& form,
                              const std::string& caFile) {
    // curl_global_init must run once before other libcurl use and is not thread-safe. call_once
    // makes concurrent first callers wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // A fresh easy handle for each request, cleaned up on every return.
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return Fail("oauth2 token: cannot start an HTTP request");
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = "";
    HTTPResponse resp;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only https is allowed and redirects are not followed, so the form carrying secrets goes only
    // to the configured URL.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals for its timeouts, which matters on a thread other than the
    // main one.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // 15 s to connect, and 60 s for the whole exchange.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 is the lowest version accepted.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addCAFile);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile);
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quillpost");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy POSTFIELDS; `form` is the caller's string and outlives
    // curl_easy_perform. The explicit size means the data need not end in NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.Body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    // errbuf holds libcurl's detailed message when it filled it; otherwise the generic text for
    // the code is used.
    if (rc != CURLE_OK)
        return Fail(fmt::format("oauth2 token: {}",
                                printable(errbuf[0] ? errbuf : curl_easy_strerror(rc))));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.Status);
    return resp;
}

std::string ShownURL(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == url.npos) return std::string(url);
    const size_t hostStart = scheme + 3;
    // The authority ends at the first '/', '?' or '#', or at the end of the URL.
    const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    // The last '@' inside the authority is taken, so a password containing '@' is dropped whole;
    // an '@' in the path is not considered.
    const size_t at = url.substr(0, hostEnd).rfind('@');
    if (at == url.npos || at < hostStart) return std::string(url);
    return std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
}

// ---- TokenSource ----

TokenSource::TokenSource(OAuth2Config cfg, std::shared_ptr<log::Logger> logger, HTTPPost post)
    : cfg_(std::move(cfg)), log_(std::move(logger)), post_(std::move(post)) {}

// Waits for a running fetch before the members it uses are destroyed.
TokenSource::~TokenSource() {
    pool_.join();
}

// Suspends until enqueue's waiter is called, either at once from the cache or later on the fetch
// thread. AwaitHandoff brings the result back to the caller's executor.
asio::awaitable<Result<Token>> TokenSource::Get() {
    auto r = co_await netio::AwaitHandoff<Result<Token>>(
        [this](auto h) { enqueue([h](const Result<Token>& r) { h->Deliver(r); }); });
    // Only a cancellation of the caller's task ends the wait without an answer.
    if (!r) co_return Fail("oauth2 token: the wait for a token was cancelled");
    co_return std::move(*r);
}

// Either answers from the cache at once or queues the waiter. Only the waiter that finds no fetch
// running starts one; later callers join that batch, so concurrent callers share one request.
void TokenSource::enqueue(waiter w) {
    {
        std::unique_lock lock(mu_);
        // A cached token needs more than kRefreshMargin of life left. E.g. one expiring in 45 s is
        // fetched again, though fetch still falls back to it if that request fails.
        if (token_ && clock::now() + kRefreshMargin < token_->Expiry) {
            Token t = *token_;
            // The waiter runs without mu_ held. mu_ is not recursive, so a waiter calling back
            // into this source would otherwise deadlock.
            lock.unlock();
            w(t);
            return;
        }
        waiters_.push_back(std::move(w));
        if (inflight_) return;
        inflight_ = true;
        ++fetches_;
    }
    // Posted after the lock is released. The one-thread pool runs fetches one after another.
    asio::post(pool_, [this] { fetch(); });
}

void TokenSource::Invalidate(std::string_view accessToken) {
    std::lock_guard lock(mu_);
    // Compared by value, so an invalidation from a delivery that held an older token leaves a
    // newer one cached.
    if (token_ && token_->AccessToken == accessToken) token_.reset();
}

int TokenSource::fetches() const {
    std::lock_guard lock(mu_);
    return fetches_;
}

size_t TokenSource::waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

std::string TokenSource::refreshToken() const {
    std::lock_guard lock(mu_);
    return cfg_.RefreshToken;
}

// Runs on pool_'s thread. It takes a snapshot of the form under the lock, calls the endpoint
// without the lock for up to 60 s, then stores the result and answers every queued waiter.
void TokenSource::fetch() {
    std::string form;
    bool refreshGrant;
    {
        std::lock_guard lock(mu_);
        // Built under the lock because keepRefreshToken may replace cfg_.RefreshToken.
        form = buildForm(cfg_);
        refreshGrant = !cfg_.RefreshToken.empty();
    }
    if (log_)
        log_->Debugf("smtp.oauth2: Requesting an access token from {} ({} grant)",
                     ShownURL(cfg_.TokenURL),
                     refreshGrant ? "refresh_token" : "client_credentials");
    Result<Token> r = exchange(form);
    std::vector<waiter> ws;
    {
        std::lock_guard lock(mu_);
        if (r) {
            token_ = *r;
        } else if (token_ && clock::now() < token_->Expiry) {
            // The refresh ahead of expiry failed, but the token in hand still works.
            if (log_)
                log_->Warningf("smtp.oauth2: {}; using the current access token until it expires",
                               r.error().text);
            // If the old token has also expired, waiters get the error and token_ stays as it was.
            r = *token_;
        }
        // inflight_ is cleared and the waiters are taken in one critical section. A caller queued
        // earlier is in this batch; a later one starts a new fetch.
        inflight_ = false;
        ws.swap(waiters_);
    }
    // Waiters are called outside the lock.
    for (auto& w : ws) w(r);
}

Result<Token> TokenSource::exchange(const std::string& form) {
    auto resp = post_(cfg_.TokenURL, form, cfg_.CAFile);
    if (!resp) return std::unexpected(resp.error());
    // The non-throwing parse marks bad JSON as discarded. It is replaced by an empty object, so
    // the lookups below just find nothing.
    json doc = json::parse(resp->Body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) doc = json::object();
    std::string access = jsonString(doc, "access_token");
    if (resp->Status != 200 || access.empty()) {
        // E.g. status 400 with {"error":"invalid_grant"} gives "oauth2 token: 400 invalid_grant".
        std::string text = fmt::format("oauth2 token: {}", resp->Status);
        // An endpoint may quote the request back; the secrets it carried stay out of the log.
        auto shown = [this](std::string s) {
            for (const std::string* secret : {&cfg_.RefreshToken, &cfg_.ClientSecret}) {
                if (secret->empty()) continue;
                for (size_t at; (at = s.find(*secret)) != s.npos;)
                    s.replace(at, secret->size(), "[secret]");
            }
            return printable(s);
        };
        std::string err = jsonString(doc, "error"), desc = jsonString(doc, "error_description");
        if (!err.empty()) text += " " + shown(err);
        if (!desc.empty()) text += " " + shown(desc);
        if (err.empty() && resp->Status == 200) text += " no access_token in the answer";
        return Fail(std::move(text));
    }
    Token t;
    t.AccessToken = std::move(access);
    t.Scope = jsonString(doc, "scope");
    auto secs = jsonSeconds(doc, "expires_in");
    // A missing or unusable expires_in means kAssumedLifetime (600 s). E.g. expires_in 3600 is
    // served from the cache until 60 s before now plus 3600 s.
    t.ExpiresIn = secs ? std::chrono::seconds(std::max(0LL, *secs)) : kAssumedLifetime;
    t.Expiry = clock::now() + t.ExpiresIn;
    if (log_)
        log_->Debugf("smtp.oauth2: Got an access token valid for {}s (scope {})",
                     t.ExpiresIn.count(), log::Quote(t.Scope));
    // A refresh_token in a successful answer means the provider may have replaced the old one.
    std::string rotated = jsonString(doc, "refresh_token");
    if (!rotated.empty()) keepRefreshToken(rotated);
    return t;
}

void TokenSource::keepRefreshToken(const std::string& rotated) {
    std::string file;
    {
        std::lock_guard lock(mu_);
        // Ignored under the client-credentials grant, where no refresh token is in use, and when
        // the token is unchanged.
        if (cfg_.RefreshToken.empty() || rotated == cfg_.RefreshToken) return;
        cfg_.RefreshToken = rotated;
        file = cfg_.RefreshTokenFile;
    }
    // Without a file, the new token lasts only until the process restarts.
    if (file.empty()) {
        if (log_)
            log_->Infof(
                "smtp.oauth2: The provider issued a new refresh token; it is kept in memory "
                "(set refresh_token_file to keep it across restarts)");
        return;
    }
    // Runs on the fetch thread: only one fetch at a time, so writes never overlap.
    auto st = writeSecretAtomically(file, rotated);
    // The file is written whether or not there is a logger; only the report depends on one.
    if (!log_) return;
    if (st)
        log_->Infof("smtp.oauth2: The provider issued a new refresh token; saved to {}", file);
    else
        log_->Errorf(
            "smtp.oauth2: The provider issued a new refresh token, but it could not be "
            "saved: {}",
            st.error().text);
}

}  // namespace quillpost::smtp
