// AUTH PLAIN and LOGIN: the input is taken as credentials ("authzid NUL user NUL
// password" for PLAIN; user NUL password for LOGIN), encoded by an independent base64
// encoder and sent in every form a client may use (initial response, prompt). The
// credential check must see exactly the user and password that were encoded, or the
// client must get the parse error when PLAIN's fields are not three. The raw input is
// also sent as an undecoded answer, which may only be refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "dialogue.h"
#include "smtpd/session.h"

using namespace quillpost;

namespace {

std::vector<std::pair<std::string, std::string>> g_seen;

asio::awaitable<Result<bool>> check(std::string user, std::string pass) {
    g_seen.emplace_back(std::move(user), std::move(pass));
    co_return false;
}

std::shared_ptr<const smtpd::Server> makeServer() {
    auto s = std::make_shared<smtpd::Server>();
    s->Hostname = "fuzz.example";
    s->Timeout = std::chrono::seconds(10);
    s->AuthMechs = {{"LOGIN", true}, {"PLAIN", true}, {"CRAM-MD5", true}};
    s->AuthHandler = [](std::string, std::string, std::string user, std::string pass, std::string) {
        return check(std::move(user), std::move(pass));
    };
    s->applyDefaults();
    return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (;;) {
        auto p = s.find(sep);
        out.emplace_back(s.substr(0, p));
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + 1);
    }
}

[[noreturn]] void fail(const char* what, const std::string& replies) {
    std::fprintf(stderr, "%s\nreplies:\n%s\n", what, replies.c_str());
    std::abort();
}

// The (user, password) pairs the check must have seen, in order.
using seen = std::vector<std::pair<std::string, std::string>>;

void run(const std::shared_ptr<const smtpd::Server>& srv, const std::string& input, const seen& want,
         const char* what) {
    g_seen.clear();
    std::string replies = fuzz::RunDialogue(srv, input);
    std::string bad;
    if (!fuzz::RepliesWellFormed(replies, &bad)) fail("malformed reply", replies);
    if (replies.find("\r\n235 ") != std::string::npos) fail("accepted", replies);
    if (g_seen != want) fail(what, replies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto srv = makeServer();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string b64 = fuzz::Base64(in);
    // Answers longer than a command line are refused before they are decoded.
    const bool fits = b64.size() + 16 < smtpd::kMaxLineLength;

    auto fields = split(in, '\0');
    seen plain;
    if (fits && fields.size() == 3) plain.emplace_back(fields[1], fields[2]);
    run(srv, "EHLO x\r\nAUTH PLAIN " + b64 + "\r\nQUIT\r\n", plain, "PLAIN initial response");
    run(srv, "EHLO x\r\nAUTH PLAIN\r\n" + b64 + "\r\nQUIT\r\n", plain, "PLAIN after prompt");

    auto nul = in.find('\0');
    std::string_view user = in.substr(0, nul);
    std::string_view pass = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    const std::string u64 = fuzz::Base64(user), p64 = fuzz::Base64(pass);
    seen login;
    // An empty user name cannot be told apart from the bare command: the prompt follows.
    if (!user.empty() && u64.size() + 16 < smtpd::kMaxLineLength && p64.size() + 2 < smtpd::kMaxLineLength)
        login.emplace_back(user, pass);
    if (!login.empty())
        run(srv, "EHLO x\r\nAUTH LOGIN " + u64 + "\r\n" + p64 + "\r\nQUIT\r\n", login, "LOGIN initial");
    seen login2;
    if (u64.size() + 2 < smtpd::kMaxLineLength && p64.size() + 2 < smtpd::kMaxLineLength)
        login2.emplace_back(user, pass);
    run(srv, "EHLO x\r\nAUTH LOGIN\r\n" + u64 + "\r\n" + p64 + "\r\nQUIT\r\n", login2, "LOGIN prompts");

    // The raw bytes as answers: whatever they decode to, nothing is accepted.
    std::string raw(in);
    for (char& c : raw)
        if (c == '\r' || c == '\n') c = ' ';
    g_seen.clear();
    std::string replies = fuzz::RunDialogue(
        srv, "EHLO x\r\nAUTH PLAIN " + raw + "\r\nAUTH LOGIN\r\n" + raw + "\r\n" + raw +
                 "\r\nAUTH CRAM-MD5\r\n" + raw + "\r\nQUIT\r\n");
    std::string bad;
    if (!fuzz::RepliesWellFormed(replies, &bad)) fail("malformed reply to raw answers", replies);
    return 0;
}
