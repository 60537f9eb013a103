// The client-side mechanisms on their own: the LOGIN state machine, PLAIN's response
// and the chooser's edge cases.
#include <gtest/gtest.h>

#include "smtp/smtp.h"
#include "test_util.h"

using namespace quillpost;
using namespace quillpost::smtp;

namespace {

const ServerDescription kLocal{"127.0.0.1", false, {"LOGIN", "PLAIN"}};

// One call on the LOGIN mechanism, with what it must return and the state it must be in
// afterwards.
struct LoginStep {
    bool start;  // Start (true) or Next (false)
    // Passed to Next as its second argument: true when the server's reply is a challenge, false
    // when it has accepted.
    bool more;
    std::optional<std::string> response;  // for Next without error
    std::string err;
    // The numeric state the mechanism must report after the step, whether the step succeeded or
    // failed.
    loginState after;
};

struct LoginCase {
    const char* name;
    std::vector<LoginStep> steps;
};

class Login : public testing::TestWithParam<LoginCase> {};

TEST_P(Login, StateMachine) {
    // One mechanism serves all steps of a case, so each step sees the state the ones before it
    // left.
    loginAuth m("user", "secret", "127.0.0.1");
    int i = 0;
    for (const auto& s : GetParam().steps) {
        SCOPED_TRACE(i++);
        if (s.start) {
            auto r = m.Start(kLocal);
            if (s.err.empty()) {
                ASSERT_TRUE(r);
                EXPECT_EQ(r->Name, "LOGIN");
                // LOGIN sends no initial response with AUTH.
                EXPECT_FALSE(r->Initial);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text, s.err);
            }
        } else {
            // The prompt text is the same for every call; the answer depends only on the state.
            auto r = m.Next("ignored prompt", s.more);
            if (s.err.empty()) {
                ASSERT_TRUE(r);
                EXPECT_EQ(*r, s.response);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text, s.err);
            }
        }
        // Checked after failing steps too: an error must leave the state unchanged.
        EXPECT_EQ(m.state(), s.after);
    }
}

const std::string kLack = "unexpected lack of server challenge";

// A full exchange goes 1 after Start, 2 after sending the user, 3 after the password; further
// challenges, and the final acceptance, get no response and leave 3. Acceptance before the user or
// the password is an error, as are Next before Start and a second Start.
INSTANTIATE_TEST_SUITE_P(
    Auth, Login,
    testing::Values(
        LoginCase{"full_exchange",
                  {{true, false, {}, "", 1},
                   {false, true, "user", "", 2},
                   {false, true, "secret", "", 3},
                   {false, true, std::nullopt, "", 3},
                   {false, false, std::nullopt, "", 3}}},
        LoginCase{"next_before_start", {{false, true, {}, "unexpected state", 0}}},
        LoginCase{"start_twice", {{true, false, {}, "", 1}, {true, false, {}, "unexpected state", 1}}},
        LoginCase{"accepted_before_user", {{true, false, {}, "", 1}, {false, false, {}, kLack, 1}}},
        LoginCase{"accepted_before_password",
                  {{true, false, {}, "", 1}, {false, true, "user", "", 2}, {false, false, {}, kLack, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartCase {
    const char* name;
    ServerDescription server;
    std::string host;
    std::string err;
};

class MechanismStart : public testing::TestWithParam<StartCase> {};

// Both mechanisms refuse before anything secret leaves, and a refusal keeps LOGIN at 0.
TEST_P(MechanismStart, Checks) {
    const auto& tc = GetParam();
    // The same name serves as the mechanism's host and the server's name, except in wrong_name.
    loginAuth login("u", "p", tc.host);
    // The first argument is empty, so the PLAIN response starts with a NUL before the user.
    auto plain = PlainAuth("", "u", "p", tc.host);
    auto l = login.Start(tc.server);
    auto p = plain->Start(tc.server);
    if (tc.err.empty()) {
        ASSERT_TRUE(l);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Name, "PLAIN");
        // Four bytes: NUL, "u", NUL, "p"; the length is given because the string holds NULs.
        EXPECT_EQ(p->Initial, std::string("\0u\0p", 4));
    } else {
        ASSERT_FALSE(l);
        ASSERT_FALSE(p);
        EXPECT_EQ(l.error().text, tc.err);
        EXPECT_EQ(p.error().text, tc.err);
        // A refused Start leaves LOGIN in its initial state 0.
        EXPECT_EQ(login.state(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Auth, MechanismStart,
    testing::Values(StartCase{"localhost_plain", {"localhost", false, {}}, "localhost", ""},
                    StartCase{"ipv6_loopback_plain", {"::1", false, {}}, "::1", ""},
                    StartCase{"other_host_plain", {"127.0.0.2", false, {}}, "127.0.0.2", "unencrypted connection"},
                    StartCase{"case_matters", {"LOCALHOST", false, {}}, "LOCALHOST", "unencrypted connection"},
                    StartCase{"other_host_tls", {"mail.example", true, {}}, "mail.example", ""},
                    StartCase{"wrong_name", {"mail.example", true, {}}, "smtp.example", "wrong host name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Auth, PlainRejectsChallenge) {
    // Next is called without Start: PLAIN's answers do not depend on a prior Start.
    auto p = PlainAuth("", "u", "p", "localhost");
    // PLAIN sends everything with AUTH, so any challenge is an error.
    EXPECT_EQ(p->Next("", true).error().text, "unexpected server challenge");
    auto done = p->Next("ok", false);
    ASSERT_TRUE(done);
    // Acceptance succeeds with nothing more to send.
    EXPECT_FALSE(*done);
}

TEST(Auth, ChooserNamesItsChoiceEvenWhenItRefuses) {
    auto w = std::make_shared<smtptest::captureWriter>();
    AuthTable mechs;
    mechs["PLAIN"] = PlainAuth("", "u", "p", "mail.example");
    mechs["LOGIN"] = LoginAuth("u", "p", "mail.example");
    // The logger captures debug messages so the test can see which mechanism was named.
    multiAuth m(std::move(mechs), log::NewLogger(w, log::LevelDebug));
    // Nothing chosen yet: any reply is unexpected.
    EXPECT_EQ(m.Next("", false).error().text, "unexpected server challenge");
    // XOAUTH2 is advertised first but not in the table, so LOGIN is chosen. It then refuses,
    // because mail.example is reached without encryption.
    auto r = m.Start({"mail.example", false, {"XOAUTH2", "LOGIN", "PLAIN"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "unencrypted connection");
    // The choice stays recorded after the chosen mechanism refused.
    EXPECT_EQ(m.selected(), "LOGIN");
    EXPECT_EQ(w->messages(),
              std::vector<std::string>{"smtp.MultiAuth.Start: Authenticating using mechanism \"LOGIN\""});
}

TEST(Auth, ChooserWithoutMatchSendsBareAuth) {
    AuthTable mechs;
    mechs["PLAIN"] = PlainAuth("", "u", "p", "localhost");
    multiAuth m(std::move(mechs), nullptr);
    // No mechanism is advertised, so nothing matches.
    auto r = m.Start({"localhost", false, {}});
    ASSERT_TRUE(r);
    // An empty name and no initial response: the client sends a bare AUTH, as the client tests
    // show.
    EXPECT_EQ(r->Name, "");
    EXPECT_FALSE(r->Initial);
    // With no mechanism chosen, every later reply is refused.
    EXPECT_EQ(m.Next("", false).error().text, "unexpected server challenge");
}

}  // namespace
