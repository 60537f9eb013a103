// The bearer-token mechanisms, XOAUTH2 and OAUTHBEARER: the token goes in the AUTH
// command's initial response. A server that refuses it sends a 334 challenge holding
// a JSON error report; the client answers with the mechanism's dummy response and the
// server ends with its final refusal (535), whose text the engine reports.
#include "oauth.h"
#include "smtp.h"

namespace quillpost::smtp {

namespace {

// The server's report goes into a log line: control characters become spaces.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// A user name inside the GS2 header (RFC 5801): ',' and '=' are escaped.
std::string saslname(std::string_view user) {
    std::string out;
    for (char c : user) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out += c;
    }
    return out;
}

class bearerAuth : public AuthMechanism {
  public:
    bearerAuth(std::string name, std::string initial, std::string dummy, std::string host,
               std::shared_ptr<OAuthExchange> seen)
        : name_(std::move(name)),
          initial_(std::move(initial)),
          dummy_(std::move(dummy)),
          host_(std::move(host)),
          seen_(seen ? std::move(seen) : std::make_shared<OAuthExchange>()) {}

    Result<AuthStart> Start(const ServerDescription& server) override {
        // A bearer token is as good as a password to whoever reads it.
        if (!server.TLS && !isLocalhost(server.Name)) return Fail("unencrypted connection");
        if (server.Name != host_) return Fail("wrong host name");
        seen_->sent = true;
        return AuthStart{name_, initial_};
    }

    Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override {
        if (!more) return std::optional<std::string>();
        // Only one challenge is expected, the error report; a second one means the
        // exchange is not going anywhere.
        if (challenged_) return Fail("unexpected server challenge");
        challenged_ = true;
        seen_->serverError = printable(challenge);
        return std::optional<std::string>(dummy_);
    }

  private:
    std::string name_;
    std::string initial_;
    std::string dummy_;
    std::string host_;
    std::shared_ptr<OAuthExchange> seen_;
    bool challenged_ = false;
};

}  // namespace

std::unique_ptr<AuthMechanism> XOAuth2Auth(std::string username, std::string token,
                                           std::string host, std::shared_ptr<OAuthExchange> seen) {
    std::string initial = "user=" + username + "\x01" + "auth=Bearer " + token + "\x01\x01";
    return std::make_unique<bearerAuth>("XOAUTH2", std::move(initial), "", std::move(host),
                                        std::move(seen));
}

std::unique_ptr<AuthMechanism> OAuthBearerAuth(std::string username, std::string token,
                                               std::string host, uint16_t port,
                                               std::shared_ptr<OAuthExchange> seen) {
    std::string initial = "n,a=" + saslname(username) + ",\x01" + "host=" + host + "\x01" +
                          "port=" + std::to_string(port) + "\x01" + "auth=Bearer " + token +
                          "\x01\x01";
    return std::make_unique<bearerAuth>("OAUTHBEARER", std::move(initial), "\x01", std::move(host),
                                        std::move(seen));
}

}  // namespace quillpost::smtp
