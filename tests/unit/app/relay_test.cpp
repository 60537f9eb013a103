/*
 * Drives appState's SMTP handlers against a fake upstream and a recorded log. handleAuth checks a
 * user name and password against the configured users with bcrypt. handleMail checks the client
 * address against the allowed networks before passing the raw message to the upstream client.
 * runAwait runs each coroutine to completion on its own io_context so the tests stay synchronous,
 * and the recorder reduces each log line to "<level>] <message>" so whole lines can be compared.
 * The Relay fixture puts a fresh logger and fake into appState for each test.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"

namespace quillpost::app {
namespace {

// Keeps every log line as "<level>] <message>" (the time stamp cut off).
class recorder final : public log::Writer {
  public:
    // Erases everything up to and including the first "][" (the time stamp and the bracket before
    // the level) and one trailing newline. A line without "][" is kept whole.
    Status Write(std::string_view bytes) override {
        std::lock_guard lk(mu);
        std::string line(bytes);
        if (auto p = line.find("]["); p != line.npos) line.erase(0, p + 2);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
        return {};
    }
    // Returns the lines gathered since the last call and leaves the list empty, so each check sees
    // only the lines of the step just run.
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(lines, {});
    }

  private:
    // Lets Write and take run from different threads.
    std::mutex mu;
    std::vector<std::string> lines;
};

// Runs the awaitable on a private io_context until it has no work left, then returns the value. An
// exception from the coroutine is rethrown by the handler, out of io.run(). The optional lets T
// lack a default constructor.
template <class T>
T runAwait(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    return std::move(*out);
}

// Makes a real $2b$ hash at cost 4, the lowest cost bcryptVerify accepts. The salt comes from
// crypt_gensalt_rn with no random bytes passed, so it supplies its own.
std::string makeHash(const std::string& password) {
    crypt_data data{};
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    const char* h = crypt_rn(password.c_str(), salt, &data, sizeof data);
    EXPECT_NE(h, nullptr);
    return h;
}

// An upstream that records what it was given and answers with a set status.
class fakeClient final : public smtp::Client {
  public:
    // Returned by every SendRawBytes call. Left default-constructed, it lets MailPolicy's relays
    // succeed.
    Status result;
    std::vector<smtp::MailFromTo> envelopes;
    std::vector<std::string> messages;

    asio::awaitable<Result<std::unique_ptr<smtp::WriteCloser>>> GetWriteCloser(
        const smtp::MailFromTo&) override {
        co_return Fail("not used");
    }
    asio::awaitable<Status> SendMail(const smtp::Mail&, std::vector<smtp::Attachment>) override {
        co_return Fail("not used");
    }
    // The only entry point these tests use: it records the envelope and the message, then answers
    // with result. The other two fail with "not used" if ever called.
    asio::awaitable<Status> SendRawBytes(const smtp::MailFromTo& envelope,
                                         std::string_view message) override {
        envelopes.push_back(envelope);
        messages.emplace_back(message);
        co_return result;
    }
    void SetConfig(smtp::Config*) override {}
    void SetLogger(std::shared_ptr<log::Logger>) override {}
    log::Logger* Logger() const override { return nullptr; }
};

class Relay : public testing::Test {
  protected:
    appState app;
    std::shared_ptr<recorder> rec = std::make_shared<recorder>();
    // Non-owning pointer to the fake, which app.smtp owns.
    fakeClient* upstream = nullptr;

    void SetUp() override {
        app.log = log::NewLogger(rec, log::LevelDebug);
        auto c = std::make_unique<fakeClient>();
        upstream = c.get();
        app.smtp = std::move(c);
        app.config.SMTPClientConfig.Host = "up.test";
    }
    void users(std::vector<std::optional<smtpServerUser>> u) {
        app.config.SMTPServerConfig.AllowedUsers = std::move(u);
    }
    // Authenticates with PLAIN from a fixed client address. An error from the handler fails the
    // test, and the call then counts as a refusal.
    bool auth(const std::string& user, const std::string& pw) {
        auto r = runAwait(app.handleAuth("192.0.2.7:4000", "PLAIN", user, pw, ""));
        EXPECT_TRUE(r.has_value());
        return r.value_or(false);
    }
    // Sets the text list and parses it, so the parsed networks match the text.
    void networks(std::vector<std::string> n) {
        app.config.SMTPServerConfig.AllowedNetworks = std::move(n);
        ASSERT_TRUE(app.config.SMTPServerConfig.parseAllowedNetworks());
    }
    // Relays a fixed message with two recipients, from a sender that can be overridden.
    Status mail(const std::string& remote, const std::string& from = "a@x.test") {
        std::vector<std::string> to{"b@x.test", "c@x.test"};
        return runAwait(app.handleMail(remote, from, to, "Subject: hi\r\n\r\nbody\r\n", true));
    }
};

// Logged for each user whose name matched but whose hash did not verify, an unparsable hash
// included.
const char* const kMismatch =
    "warning] RELAY FAIL: User \"scanner\" matched, but password did not match (192.0.2.7:4000)";

// Users are tried in list order and null entries are skipped. Each matching name whose password
// fails logs a mismatch before the next user is tried, so the right password on the second scanner
// still logs the first one's mismatch. Names are compared case-sensitively, and the name is
// written quoted and escaped in the log.
TEST_F(Relay, AuthUsersInFileOrder) {
    const std::string good = makeHash("right");
    users({std::nullopt, smtpServerUser{"scanner", makeHash("other")}, std::nullopt,
           smtpServerUser{"scanner", good}});
    EXPECT_TRUE(auth("scanner", "right"));
    EXPECT_EQ(rec->take(), std::vector<std::string>{kMismatch});

    EXPECT_FALSE(auth("scanner", "wrong"));
    EXPECT_EQ(rec->take(), (std::vector<std::string>{kMismatch, kMismatch}));

    EXPECT_FALSE(auth("Scanner", "right"));
    EXPECT_EQ(rec->take(),
              std::vector<std::string>{"warning] RELAY FAIL: User \"Scanner\" did not match any "
                                       "configured users (192.0.2.7:4000)"});

    users({});
    EXPECT_FALSE(auth("a\"b\x01", "x"));
    EXPECT_EQ(rec->take(), std::vector<std::string>{
                               "warning] RELAY FAIL: User \"a\\\"b\\x01\" did not match any "
                               "configured users (192.0.2.7:4000)"});
}

TEST_F(Relay, AuthHashForms) {
    const std::string h = makeHash("pw");  // $2b$04$<salt><digest>
    const std::string body = h.substr(4);  // "04$..."
    struct tc {
        std::string hash;
        bool ok;
    };
    // Accepted prefixes are $2b$, $2a$, $2y$ and $2$ over the same salt and digest. The cost must
    // be two digits from 04 to 31, the salt 22 characters from the bcrypt alphabet, and the digest
    // of exact length.
    const tc cases[] = {
        {h, true},
        {"$2a$" + body, true},
        {"$2y$" + body, true},
        {"$2$" + body, true},
        {h.substr(0, 58), false},                                  // too short
        {h + "x", false},                                          // digest too long
        {"$2b$03$" + h.substr(7), false},                          // cost below 04
        {"$2b$32$" + h.substr(7), false},                          // cost above 31
        {"$2b$4$" + h.substr(7), false},                           // one-digit cost
        {"$3b$" + body, false},                                    // not bcrypt
        {"$2b$04$" + std::string(22, '!') + h.substr(29), false},  // salt outside the alphabet
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bcryptVerify("pw", c.hash), c.ok) << c.hash;
    }
    EXPECT_FALSE(bcryptVerify("pw2", h));
    EXPECT_FALSE(bcryptVerify(std::string("pw\0x", 4), h));  // no NUL-cut prefix match

    // bcrypt reads 72 bytes: a longer password is its first 72, however long it is
    // (the system routine alone gives up at 512).
    const std::string h72 = makeHash(std::string(72, 'y'));
    // Both long passwords share their first 72 bytes with the hashed one, so they verify. The
    // 71-byte password stops one byte short and does not.
    EXPECT_TRUE(bcryptVerify(std::string(72, 'y') + "anything", h72));
    EXPECT_TRUE(bcryptVerify(std::string(600, 'y'), h72));
    EXPECT_FALSE(bcryptVerify(std::string(71, 'y'), h72));

    // An unparsable hash is a mismatch, logged as such.
    users({smtpServerUser{"scanner", "$2b$04$short"}});
    EXPECT_FALSE(auth("scanner", "pw"));
    EXPECT_EQ(rec->take(), std::vector<std::string>{kMismatch});
}

// The port is split off first. A remote that cannot be split gets a reply without an IP. One that
// splits but is not a bare IP, or is not in the list, gets its IP in angle brackets. Only allowed
// clients reach the upstream: To is copied, Copy and BlindCopy stay empty, and the message passes
// byte for byte.
TEST_F(Relay, MailPolicy) {
    networks({"192.0.2.0/24", "::1/128"});
    struct tc {
        const char* remote;
        const char* reply;  // nullptr: relayed
        const char* line;
    };
    const tc cases[] = {
        {"192.0.2.7:4000", nullptr,
         "info] RELAY OK: 192.0.2.7 -> up.test / <a@x.test> -> <[b@x.test c@x.test]>"},
        {"[::1]:4000", nullptr,
         "info] RELAY OK: ::1 -> up.test / <a@x.test> -> <[b@x.test c@x.test]>"},
        {"192.0.3.7:4000", "554 5.7.1 <192.0.3.7>: Relay access denied",
         "warning] RELAY FAIL: IP 192.0.3.7 is not allowed"},
        {"[fe80::1%eth0]:25", "554 5.7.1 <fe80::1%eth0>: Relay access denied",
         "warning] RELAY FAIL: Unable to check if IP fe80::1%eth0 is allowed: invalid client IP "
         "address"},
        {"no-port", "554 5.7.1 Relay access denied",
         "warning] RELAY FAIL: Unable to parse remote address \"no-port\": address no-port: "
         "missing port in address"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the emptiness check covers only this case.
        upstream->envelopes.clear();
        Status st = mail(c.remote);
        if (c.reply == nullptr) {
            EXPECT_TRUE(st) << c.remote;
            ASSERT_EQ(upstream->envelopes.size(), 1u);
            EXPECT_EQ(upstream->envelopes[0].From, "a@x.test");
            EXPECT_EQ(upstream->envelopes[0].To,
                      (std::vector<std::string>{"b@x.test", "c@x.test"}));
            EXPECT_TRUE(upstream->envelopes[0].Copy.empty());
            EXPECT_TRUE(upstream->envelopes[0].BlindCopy.empty());
            EXPECT_EQ(upstream->messages.back(), "Subject: hi\r\n\r\nbody\r\n");
        } else {
            ASSERT_FALSE(st) << c.remote;
            EXPECT_EQ(st.error().text, c.reply);
            EXPECT_TRUE(upstream->envelopes.empty()) << c.remote;
        }
        EXPECT_EQ(rec->take(), std::vector<std::string>{c.line}) << c.remote;
    }
}

// With no networks configured every client is refused. Once all IPv4 is allowed, an empty sender
// is relayed and logged as <>.
TEST_F(Relay, MailWithEmptySenderAndNoNetworks) {
    EXPECT_EQ(mail("192.0.2.7:1").error().text, "554 5.7.1 <192.0.2.7>: Relay access denied");
    rec->take();
    networks({"0.0.0.0/0"});
    EXPECT_TRUE(mail("192.0.2.7:1", ""));
    EXPECT_EQ(rec->take(),
              std::vector<std::string>{
                  "info] RELAY OK: 192.0.2.7 -> up.test / <> -> <[b@x.test c@x.test]>"});
}

// A failure before the message is taken becomes a 451 temporary reply. The upstream's own text
// appears only in the error log line, not in the reply.
TEST_F(Relay, MailUpstreamOutcomes) {
    networks({"192.0.2.0/24"});
    upstream->result = Fail("SMTP error (during rcpt to): 550 no such user", smtp::StepRcpt);
    Status st = mail("192.0.2.7:1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "451 4.3.5 Unable to process mail");
    EXPECT_EQ(rec->take(),
              std::vector<std::string>{
                  "error] RELAY FAIL: 192.0.2.7 -> up.test / <a@x.test> -> "
                  "<[b@x.test c@x.test]>: SMTP error (during rcpt to): 550 no such user"});

    // Taken upstream, only QUIT failed: the message is delivered and must not be retried.
    upstream->result = Fail("SMTP error (during quit): connection reset", smtp::StepQuit);
    EXPECT_TRUE(mail("192.0.2.7:1"));
    EXPECT_EQ(rec->take(),
              (std::vector<std::string>{
                  "info] RELAY OK: 192.0.2.7 -> up.test / <a@x.test> -> <[b@x.test c@x.test]>",
                  "warning] RELAY WARN: 192.0.2.7 -> up.test / <a@x.test> -> <[b@x.test "
                  "c@x.test]>: message accepted upstream, but: SMTP error (during quit): "
                  "connection reset"}));
}

}  // namespace
}  // namespace quillpost::app
