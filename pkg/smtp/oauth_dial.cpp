// Opening an upstream session with a bearer token. The token is fetched before the
// connection is made, so that no upstream connection sits idle while the token
// endpoint answers. A token the upstream refuses with a 5xx reply (revoked early, or
// expired sooner than announced) is dropped and a fresh one tried once on a new
// connection: such a token costs one retry, not a failed message.
#include <fmt/format.h>

#include <cctype>

#include "engine.h"
#include "oauth.h"
#include "smtp.h"

namespace quillpost::smtp {

namespace {

// Did the server itself refuse the token (a 5xx reply), as opposed to the connection
// failing? A 4xx is the server's own passing trouble ("too many logins, try later"):
// a new token would not help, and logging in again at once would make it worse.
bool refusedByServer(const Error& e, const OAuthExchange& seen) {
    constexpr std::string_view prefix = "SMTP error (during auth): ";
    std::string_view t = e.text;
    if (!seen.sent || !t.starts_with(prefix)) return false;
    t.remove_prefix(prefix.size());
    return t.size() >= 4 && t[0] == '5' && std::isdigit(uint8_t(t[1])) &&
           std::isdigit(uint8_t(t[2])) && t[3] == ' ';
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<session>>> client::dialOAuth2() {
    std::shared_ptr<TokenSource> tokens = config_->getTokenSource(log_);
    for (int attempt = 1;; ++attempt) {
        auto token = co_await tokens->Get();
        if (!token) co_return std::unexpected(Error{token.error().text, StepDial});

        auto seen = std::make_shared<OAuthExchange>();
        AuthTable mechs;
        mechs["XOAUTH2"] = XOAuth2Auth(config_->Username, token->AccessToken, config_->Host, seen);
        mechs["OAUTHBEARER"] = OAuthBearerAuth(config_->Username, token->AccessToken, config_->Host,
                                               config_->Port, seen);
        auto s = co_await dialWith(std::move(mechs));
        if (s) co_return s;

        Error err = s.error();
        if (!seen->serverError.empty())
            err.text += fmt::format(" (server error: {})", seen->serverError);
        if (attempt > 1 || !refusedByServer(s.error(), *seen)) co_return std::unexpected(err);
        tokens->Invalidate(token->AccessToken);
        if (log_)
            log_->Warningf(
                "smtp.oauth2: The upstream refused the access token ({}); "
                "retrying with a new one",
                err.text);
    }
}

}  // namespace quillpost::smtp
