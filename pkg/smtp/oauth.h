// OAuth 2.0 logins to the upstream: access tokens fetched from the provider's token
// endpoint (refresh-token or client-credentials grant), kept until shortly before they
// expire, and the two mechanisms that carry them (XOAUTH2 and OAUTHBEARER).
//
// The token endpoint is spoken to with blocking HTTPS on a thread of the token source's
// own, never on the threads that serve connections; however many deliveries need a
// token at the same moment, one request is made and every one of them gets its answer.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.h"
#include "log/log.h"

namespace quillpost::smtp {

class AuthMechanism;

// The smtp_client.oauth2 settings. Without RefreshToken the client-credentials grant
// is used (with Scope); the *File members name where a secret was read from, so that a
// refresh token the provider replaces can be written back there.
struct OAuth2Config {
    std::string TokenURL;
    std::string ClientID;
    std::string ClientSecret;
    std::string ClientSecretFile;
    std::string RefreshToken;
    std::string RefreshTokenFile;
    std::string Scope;
    std::string CAFile;  // extra trusted CA certificates (PEM) for the token endpoint
};

// Reads the secret files into the settings and checks that the settings make sense
// together. A secret file that group or others may read is refused.
Status LoadOAuth2Secrets(OAuth2Config& cfg);

// A bearer token as the endpoint gave it.
struct Token {
    std::string AccessToken;
    std::string Scope;                  // as granted (empty: not said)
    std::chrono::seconds ExpiresIn{0};  // lifetime when it was issued
    std::chrono::steady_clock::time_point Expiry;
};

// One HTTP answer of the token endpoint (or the transport failure in Error).
struct HTTPResponse {
    long Status = 0;
    std::string Body;
};

// POSTs a form body to a URL over HTTPS; blocking. Certificates are verified against
// the system's roots plus caFile (when set).
using HTTPPost = std::function<Result<HTTPResponse>(const std::string& url, const std::string& form,
                                                    const std::string& caFile)>;
// The URL as it may be shown: without a user name and password in it.
std::string ShownURL(std::string_view url);

// The libcurl implementation.
Result<HTTPResponse> CurlPost(const std::string& url, const std::string& form,
                              const std::string& caFile);

class TokenSource {
  public:
    // A token is fetched again when less than this is left of its life.
    static constexpr std::chrono::seconds kRefreshMargin{60};

    TokenSource(OAuth2Config cfg, std::shared_ptr<log::Logger> logger, HTTPPost post = CurlPost);
    ~TokenSource();
    TokenSource(const TokenSource&) = delete;
    TokenSource& operator=(const TokenSource&) = delete;

    // A token with more than kRefreshMargin left, fetching one when needed. The answer
    // arrives on the caller's executor.
    asio::awaitable<Result<Token>> Get();
    // The upstream refused this token: forget it, so that the next Get fetches a new
    // one. A token already replaced by another delivery is left alone.
    void Invalidate(std::string_view accessToken);

    // For tests and the probe.
    int fetches() const;
    size_t waiting() const;
    std::string refreshToken() const;

  private:
    using waiter = std::function<void(const Result<Token>&)>;
    void enqueue(waiter w);
    void fetch();  // runs on pool_
    Result<Token> exchange(const std::string& form);
    void keepRefreshToken(const std::string& rotated);

    OAuth2Config cfg_;
    std::shared_ptr<log::Logger> log_;
    HTTPPost post_;
    mutable std::mutex mu_;
    std::optional<Token> token_;
    std::vector<waiter> waiters_;
    bool inflight_ = false;
    int fetches_ = 0;
    asio::thread_pool pool_{1};
};

// What one OAuth login saw: whether the token went out, and the server's error report
// (the JSON of a 334 challenge), for the delivery's error text.
struct OAuthExchange {
    bool sent = false;
    std::string serverError;
};

// XOAUTH2: "user=<username>\x01auth=Bearer <token>\x01\x01".
std::unique_ptr<AuthMechanism> XOAuth2Auth(std::string username, std::string token,
                                           std::string host,
                                           std::shared_ptr<OAuthExchange> seen = nullptr);
// OAUTHBEARER (RFC 7628) with the GS2 header naming the user, and host and port.
std::unique_ptr<AuthMechanism> OAuthBearerAuth(std::string username, std::string token,
                                               std::string host, uint16_t port,
                                               std::shared_ptr<OAuthExchange> seen = nullptr);

}  // namespace quillpost::smtp
