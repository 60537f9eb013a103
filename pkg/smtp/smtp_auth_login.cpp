// The LOGIN mechanism: the server prompts twice (334 each) and gets the user name,
// then the password. Prompts are answered by their position, never by their text,
// because servers word (and localise) them freely.
#include "smtp.h"

namespace quillpost::smtp {

bool isLocalhost(std::string_view name) {
    return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

loginAuth::loginAuth(std::string username, std::string password, std::string host)
    : username_(std::move(username)), password_(std::move(password)), host_(std::move(host)) {}

std::unique_ptr<AuthMechanism> LoginAuth(std::string username, std::string password,
                                         std::string host) {
    return std::make_unique<loginAuth>(std::move(username), std::move(password), std::move(host));
}

Result<AuthStart> loginAuth::Start(const ServerDescription& server) {
    // Both checks come before anything secret is sent.
    if (!server.TLS && !isLocalhost(server.Name)) return Fail("unencrypted connection");
    if (server.Name != host_) return Fail("wrong host name");
    if (state_ != 0) return Fail("unexpected state");
    state_ = 1;
    return AuthStart{"LOGIN", std::nullopt};
}

Result<std::optional<std::string>> loginAuth::Next(std::string_view, bool more) {
    switch (state_) {
    case 1:
    case 2:
        if (!more) return Fail("unexpected lack of server challenge");
        ++state_;
        return std::optional<std::string>(state_ == 2 ? username_ : password_);
    case 3:
        return std::optional<std::string>();
    default:
        return Fail("unexpected state");
    }
}

}  // namespace quillpost::smtp
