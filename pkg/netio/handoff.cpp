#include "netio/handoff.h"

namespace quillpost::netio {

namespace {

// Carries a loop's gate for as long as the loop lives; closes it when the loop is torn
// down.
class gateService : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit gateService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), gate_(std::make_shared<LoopGate>()) {}

    std::shared_ptr<LoopGate> gate() const { return gate_; }

  private:
    void shutdown() override { gate_->Close(); }

    std::shared_ptr<LoopGate> gate_;
};

asio::execution_context::id gateService::id;

}  // namespace

std::shared_ptr<LoopGate> GateOf(const asio::any_io_executor& ex) {
    return asio::use_service<gateService>(asio::query(ex, asio::execution::context)).gate();
}

void CloseLoop(asio::execution_context& ctx) {
    asio::use_service<gateService>(ctx).gate()->Close();
}

}  // namespace quillpost::netio
