// The message data reader, checked against a model: after DATA, the client's bytes
// are split at line feeds; the line "." CR LF ends the data; one leading dot is taken
// off every other line; the line endings stay as sent; more than MaxSize bytes drop the
// message (552). The handler must see exactly the model's data behind the trace
// header, or not be called for it when the model has no message; and a message it is
// told needs no change on the wire must indeed come out of the data stream unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "dialogue.h"
#include "smtp/datastream.h"

using namespace quillpost;

namespace {

constexpr int64_t kMaxSize = 1024;
std::vector<std::string> g_mails;

bool wireUnchanged(std::string_view data) {
    std::string wire;
    char last = '\n';
    std::size_t n = 0;
    while (n < data.size()) n += smtp::EncodeData(data.substr(n), last, wire, SIZE_MAX);
    // The data stream also ends an unfinished line before the end line.
    return wire == data && last == '\n';
}

asio::awaitable<Status> takeMail(std::string data, bool verbatim) {
    if (verbatim && !wireUnchanged(data)) {
        std::fprintf(stderr, "message called verbatim changes on the wire\n");
        std::abort();
    }
    g_mails.push_back(std::move(data));
    co_return Ok();
}

std::shared_ptr<const smtpd::Server> makeServer() {
    auto s = std::make_shared<smtpd::Server>();
    s->Hostname = "fuzz.example";
    s->MaxSize = kMaxSize;
    s->Timeout = std::chrono::seconds(10);
    s->Handler = [](std::string, std::string, const std::vector<std::string>&, std::string_view d,
                    bool verbatim) { return takeMail(std::string(d), verbatim); };
    s->applyDefaults();
    return s;
}

enum class outcome { delivered, tooBig, unfinished };

outcome model(std::string_view in, std::string& data) {
    int64_t len = 0;
    bool over = false;
    while (true) {
        auto lf = in.find('\n');
        if (lf == std::string_view::npos) return outcome::unfinished;
        std::string_view line = in.substr(0, lf + 1);
        in.remove_prefix(lf + 1);
        if (line == ".\r\n") return over ? outcome::tooBig : outcome::delivered;
        if (over) continue;
        if (line.front() == '.') line.remove_prefix(1);
        if (len + static_cast<int64_t>(line.size()) > kMaxSize) {
            over = true;
            continue;
        }
        len += static_cast<int64_t>(line.size());
        data.append(line);
    }
}

[[noreturn]] void fail(const char* what, const std::string& replies) {
    std::fprintf(stderr, "%s\nreplies:\n%s\n", what, replies.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto srv = makeServer();
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string input = "EHLO x\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n";
    input.append(body);
    g_mails.clear();
    std::string replies = fuzz::RunDialogue(srv, input);

    std::string want;
    outcome o = model(body, want);
    // Every message handed on is answered with its own 250, and none without. The
    // envelope outlives a 552, so a later DATA in the rest of the input may deliver a
    // message of its own; the one over the limit is never it (its reply is the 552).
    std::size_t queued = 0;
    for (std::size_t at = 0;
         (at = replies.find("\n250 2.0.0 Ok: queued\r\n", at)) != std::string::npos; ++at)
        ++queued;
    if (queued != g_mails.size()) fail("messages handed on and 250 replies differ", replies);
    const std::string prefix =
        "354 Start mail input; end with <CR><LF>.<CR><LF>\r\n";
    auto at = replies.find(prefix);
    if (at == std::string::npos) fail("no 354 reply", replies);
    std::string_view after(replies);
    after.remove_prefix(at + prefix.size());
    switch (o) {
        case outcome::delivered: {
            if (g_mails.empty()) fail("model delivers, server did not", replies);
            // The trace header is three lines; the data follows it unchanged.
            const std::string& got = g_mails.front();
            std::size_t p = 0;
            for (int i = 0; i < 3; ++i) {
                p = got.find("\r\n", p);
                if (p == std::string::npos) fail("no trace header", replies);
                p += 2;
            }
            if (got.compare(p, std::string::npos, want) != 0) fail("data differs from the model", replies);
            if (!after.starts_with("250 2.0.0 Ok: queued\r\n")) fail("no 250 after the data", replies);
            break;
        }
        case outcome::tooBig:
            if (!after.starts_with("552 ")) fail("no 552 after an oversized message", replies);
            break;
        case outcome::unfinished:
            if (!g_mails.empty()) fail("unfinished message delivered", replies);
            break;
    }
    return 0;
}
