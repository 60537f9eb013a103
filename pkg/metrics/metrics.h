// The relay's counters for operators: sessions, logins, messages and their outcomes,
// upstream failures by step, relay latency and message sizes, in the Prometheus text
// format. Every series exists from the start (at zero), so a dashboard or an alert sees
// a failure kind before it first happens. Updates are lock-free atomics, except the
// two histograms, which take a short lock once per message.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quillpost::metrics {

// Why a message was not relayed on the relay's own decision.
enum class Refusal { Network, Auth };

class Metrics {
  public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    void SessionOpened();
    void SessionClosed();
    void Auth(bool ok);
    void Refused(Refusal why);
    // A message the upstream took.
    void Relayed();
    // The QUIT after a message the upstream took failed.
    void QuitFailed();
    // A message the upstream did not take; `step` is the smtp::Step in the error's kind
    // (an unknown step counts as "other").
    void Failed(int step);
    // One upstream delivery (connection to final reply), whatever its outcome.
    void ObserveDelivery(std::chrono::nanoseconds took, size_t messageBytes);

    // Every series in the Prometheus text exposition format (version 0.0.4).
    std::string Serialize() const;

  private:
    struct families;
    std::unique_ptr<families> f_;
};

// The label value of an smtp::Step: "dial", "mail", "rcpt", "data", "write",
// "writer_close", "quit"; "other" for anything else.
const char* StepLabel(int step);

}  // namespace quillpost::metrics
