// The whole inbound dialogue: any bytes a client may send. Whatever they are, the
// server answers with well-formed reply lines only, and never crashes or leaks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dialogue.h"

using namespace quillpost;

namespace {

// Refuses the message with a 554 status when refuse is true and accepts it otherwise, so inputs
// can reach both outcomes of a handed-on message.
asio::awaitable<Status> takeMail(bool refuse) {
    if (refuse) co_return Fail("554 5.7.1 Refused by policy");
    co_return Ok();
}

// The user "fail" gets a 454 failure status rather than false; only "user" with password "pass"
// passes, so an input can also log in.
asio::awaitable<Result<bool>> checkLogin(std::string user, std::string pass) {
    if (user == "fail") co_return Fail("454 4.7.0 Temporary authentication failure");
    co_return user == "user" && pass == "pass";
}

// A recipient containing "reject" anywhere is refused; any other is accepted.
asio::awaitable<bool> checkRcpt(std::string to) { co_return to.find("reject") == std::string::npos; }

std::shared_ptr<const smtpd::Server> makeServer() {
    auto s = std::make_shared<smtpd::Server>();
    s->Hostname = "fuzz.example";
    s->Appname = "quillpost/fuzz";
    s->MaxSize = 2048;
    s->Timeout = std::chrono::seconds(10);
    s->AuthMechs = {{"LOGIN", true}, {"PLAIN", true}, {"CRAM-MD5", true}};
    s->AuthHandler = [](std::string, std::string, std::string user, std::string pass, std::string) {
        return checkLogin(std::move(user), std::move(pass));
    };
    s->HandlerRcpt = [](std::string, std::string, std::string to) { return checkRcpt(std::move(to)); };
    // Only the sender "refuse@x" has its message refused.
    s->Handler = [](std::string, std::string from, const std::vector<std::string>&,
                    std::string_view, bool) { return takeMail(from == "refuse@x"); };
    s->applyDefaults();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once and shared by every run, so each run costs only a connection.
    static const auto srv = makeServer();
    std::string replies = fuzz::RunDialogue(srv, {reinterpret_cast<const char*>(data), size});
    std::string bad;
    if (!fuzz::RepliesWellFormed(replies, &bad)) {
        std::fprintf(stderr, "malformed reply line: [%s]\n", bad.c_str());
        std::abort();
    }
    // rfind at position 0 tests for a prefix: the replies must begin with a "220 " greeting.
    if (replies.rfind("220 ", 0) != 0) {
        std::fprintf(stderr, "no greeting first\n");
        std::abort();
    }
    return 0;
}
