// The PLAIN mechanism (RFC 4616): everything in the AUTH command's initial response.
#include "smtp.h"

namespace quillpost::smtp {

namespace {

// Sends the identity, user name and password together in the AUTH command's initial response, so a
// successful exchange needs no challenge round; the object keeps no state between Start and Next.
class plainAuth : public AuthMechanism {
public:
    plainAuth(std::string identity, std::string username, std::string password, std::string host)
        : identity_(std::move(identity)),
          username_(std::move(username)),
          password_(std::move(password)),
          host_(std::move(host)) {}

    // Both refusals happen before the secret string is built: no TLS is allowed only for a
    // localhost name, and the server name must equal the host given at construction.
    Result<AuthStart> Start(const ServerDescription& server) override {
        if (!server.TLS && !isLocalhost(server.Name)) return Fail("unencrypted connection");
        if (server.Name != host_) return Fail("wrong host name");
        // Fields are joined by NUL bytes; for example, an empty identity, user "u" and password
        // "p" give "\0u\0p", four bytes.
        std::string resp = identity_;
        resp += '\0';
        resp += username_;
        resp += '\0';
        resp += password_;
        return AuthStart{"PLAIN", std::move(resp)};
    }

    // After PLAIN's single response, any further challenge is an error; otherwise there is nothing
    // more to send.
    Result<std::optional<std::string>> Next(std::string_view, bool more) override {
        if (more) return Fail("unexpected server challenge");
        return std::optional<std::string>();
    }

private:
    std::string identity_;
    std::string username_;
    std::string password_;
    std::string host_;
};

}  // namespace

std::unique_ptr<AuthMechanism> PlainAuth(std::string identity, std::string username,
                                         std::string password, std::string host) {
    return std::make_unique<plainAuth>(std::move(identity), std::move(username), std::move(password),
                                       std::move(host));
}

}  // namespace quillpost::smtp
