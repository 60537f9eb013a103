// The mechanism chooser: takes the first mechanism, in the server's order of
// preference, that we know; names match exactly.
#include "smtp.h"

namespace quillpost::smtp {

multiAuth::multiAuth(AuthTable mechs, std::shared_ptr<log::Logger> logger)
    : mechs_(std::move(mechs)), log_(std::move(logger)) {}

std::unique_ptr<AuthMechanism> MultiAuth(AuthTable mechs, std::shared_ptr<log::Logger> logger) {
    return std::make_unique<multiAuth>(std::move(mechs), std::move(logger));
}

Result<AuthStart> multiAuth::Start(const ServerDescription& server) {
    for (const std::string& name : server.Auth) {
        auto m = mechs_.find(name);
        if (m == mechs_.end() || !m->second) continue;
        if (log_) (void)log_->Debugf("smtp.MultiAuth.Start: Authenticating using mechanism {}", log::Quote(name));
        selected_ = name;
        // A refusal here is final: falling back to another mechanism could not make an
        // unsafe connection safe.
        return m->second->Start(server);
    }
    // Nothing we know: a bare "AUTH" lets the server say so.
    return AuthStart{};
}

Result<std::optional<std::string>> multiAuth::Next(std::string_view challenge, bool more) {
    auto m = selected_.empty() ? mechs_.end() : mechs_.find(selected_);
    if (m == mechs_.end() || !m->second) return Fail("unexpected server challenge");
    return m->second->Next(challenge, more);
}

}  // namespace quillpost::smtp
