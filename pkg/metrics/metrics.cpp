/*
 * Keeps the relay's Prometheus series in one registry, owned through the families struct that the
 * Metrics constructor builds. Each event method increments its matching series, and Serialize
 * renders the registry in text form for the /metrics endpoint. Every labelled series is created in
 * advance, so each label value appears at zero before its first event. Upstream failures are
 * recorded by integer step number onto the kSteps labels, and numbers outside the known steps fold
 * into "other".
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <sstream>

#include "smtp/smtp.h"

namespace quillpost::metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Steps in the order of smtp::Step; StepNone's place holds the failures of no known step.
constexpr std::array<const char*, 8> kSteps = {"other", "dial",  "mail",         "rcpt",
                                               "data",  "write", "writer_close", "quit"};
// Breaks the build if StepQuit stops being index 7, which would misalign the labels and
// QuitFailed's index.
static_assert(smtp::StepQuit == 7);

// The boundaries are made when asked for, not as namespace-scope objects: the
// application's state record (and its Metrics) is itself built during static
// initialisation, possibly before this file's objects, and a histogram built from a
// list not yet made had no buckets at all.
//
// Submission relays carry anything from a one-line alert to a scanned document: from
// 1 KiB to the 64 MiB ceiling, by factors of four.
Histogram::BucketBoundaries sizeBuckets() {
    // Nine boundaries, each four times the last: 1024 × 4^8 = 67108864, or 64 MiB.
    return {1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 16777216, 67108864};
}
// A delivery is a full upstream session (connect, TLS, login, the message): tens of
// milliseconds on a LAN, seconds to a busy provider, minutes when it stalls.
Histogram::BucketBoundaries durationBuckets() {
    // In seconds, the unit ObserveDelivery records.
    return {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
}

}  // namespace

// Members are initialised in declaration order. reg must come first, since every later member
// registers with *reg. The references point into families held by reg, which this struct keeps
// alive.
struct Metrics::families {
    std::shared_ptr<prometheus::Registry> reg = std::make_shared<prometheus::Registry>();

    Gauge& sessionsOpen = BuildGauge()
                              .Name("quillpost_sessions_open")
                              .Help("Client SMTP sessions open now.")
                              .Register(*reg)
                              .Add({});
    Counter& sessionsTotal = BuildCounter()
                                 .Name("quillpost_sessions_total")
                                 .Help("Client SMTP sessions opened since start.")
                                 .Register(*reg)
                                 .Add({});
    prometheus::Family<Counter>& auth = BuildCounter()
                                            .Name("quillpost_auth_total")
                                            .Help("Client AUTH attempts by result.")
                                            .Register(*reg);
    // Both results are created up front so both appear from the first scrape.
    Counter& authOK = auth.Add({{"result", "ok"}});
    Counter& authFail = auth.Add({{"result", "fail"}});
    prometheus::Family<Counter>& messages = BuildCounter()
                                                .Name("quillpost_messages_total")
                                                .Help(
                                                    "Messages by outcome: relayed (the "
                                                    "upstream took it), refused by policy, "
                                                    "failed upstream.")
                                                .Register(*reg);
    Counter& relayed = messages.Add({{"outcome", "relayed"}});
    Counter& refused = messages.Add({{"outcome", "refused"}});
    Counter& failed = messages.Add({{"outcome", "failed"}});
    prometheus::Family<Counter>& refusals =
        BuildCounter()
            .Name("quillpost_refused_total")
            .Help(
                "Messages refused by policy: client network not allowed, or sent "
                "without the required authentication.")
            .Register(*reg);
    Counter& refusedNetwork = refusals.Add({{"reason", "network"}});
    Counter& refusedAuth = refusals.Add({{"reason", "auth"}});
    prometheus::Family<Counter>& upstreamFailures =
        BuildCounter()
            .Name("quillpost_upstream_failures_total")
            .Help(
                "Upstream failures by the step that failed; quit counts failed QUITs "
                "after the upstream had taken the message.")
            .Register(*reg);
    // Runs during member initialisation, after upstreamFailures is built: byStep[i] carries the
    // label kSteps[i].
    std::array<Counter*, kSteps.size()> byStep = [this] {
        std::array<Counter*, kSteps.size()> out{};
        for (size_t i = 0; i < kSteps.size(); ++i)
            out[i] = &upstreamFailures.Add({{"step", kSteps[i]}});
        return out;
    }();
    Histogram& duration = BuildHistogram()
                              .Name("quillpost_relay_duration_seconds")
                              .Help(
                                  "Time of each upstream delivery, from connecting to the "
                                  "upstream's verdict on the message (or its failure).")
                              .Register(*reg)
                              .Add({}, durationBuckets());
    Histogram& size = BuildHistogram()
                          .Name("quillpost_message_size_bytes")
                          .Help("Size of each message handed to the upstream.")
                          .Register(*reg)
                          .Add({}, sizeBuckets());
};

// 0 (StepNone) and numbers out of range give "other"; 3 gives "rcpt".
const char* StepLabel(int step) {
    if (step <= 0 || static_cast<size_t>(step) >= kSteps.size()) return "other";
    return kSteps[step];
}

Metrics::Metrics() : f_(std::make_unique<families>()) {}
Metrics::~Metrics() = default;

// The gauge tracks sessions open now; the counter only grows.
void Metrics::SessionOpened() {
    f_->sessionsOpen.Increment();
    f_->sessionsTotal.Increment();
}

// Only the gauge: the total counts openings.
void Metrics::SessionClosed() {
    f_->sessionsOpen.Decrement();
}

void Metrics::Auth(bool ok) {
    (ok ? f_->authOK : f_->authFail).Increment();
}

// Counts both the refused outcome and a reason, so the refused outcome equals the sum of the
// reasons. Any Refusal other than Network is counted as auth.
void Metrics::Refused(Refusal why) {
    f_->refused.Increment();
    (why == Refusal::Network ? f_->refusedNetwork : f_->refusedAuth).Increment();
}

void Metrics::Relayed() { f_->relayed.Increment(); }

// Leaves messages_total alone, so a message already counted as relayed is not also counted as
// failed.
void Metrics::QuitFailed() { f_->byStep[smtp::StepQuit]->Increment(); }

void Metrics::Failed(int step) {
    f_->failed.Increment();
    // The same folding as StepLabel: a step of -1 or 9 lands on index 0, "other".
    size_t i = step > 0 && static_cast<size_t>(step) < kSteps.size() ? step : 0;
    f_->byStep[i]->Increment();
}

void Metrics::ObserveDelivery(std::chrono::nanoseconds took, size_t messageBytes) {
    // Converted to seconds as a double: 1500 ms becomes 1.5 and falls in the 2.5 bucket.
    f_->duration.Observe(std::chrono::duration<double>(took).count());
    f_->size.Observe(static_cast<double>(messageBytes));
}

std::string Metrics::Serialize() const {
    std::ostringstream out;
    // Collect takes a snapshot of every family, and the serializer writes them in the text format.
    prometheus::TextSerializer().Serialize(out, f_->reg->Collect());
    return out.str();
}

}  // namespace quillpost::metrics
