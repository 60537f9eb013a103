// The session bounds in the configuration file: defaults when absent, whole numbers
// only, 0 for no bound.
#include <gtest/gtest.h>

#include "config.h"

using namespace quillpost::app;

TEST(Limits, SessionBoundsFromTheConfigFile) {
    // Each case pairs a configuration text with either the bounds it decodes to or, when err is
    // set, the exact error expected; an explicit null behaves like an absent key, and keys match
    // regardless of case.
    struct Case {
        const char* json;
        int total;
        std::optional<int> perIP;  // unset: the default, which spares the allowed networks
        const char* err;  // nullptr: decodes
    } cases[] = {
        {R"({})", kDefaultMaxSessions, std::nullopt, nullptr},
        {R"({"smtp_server": {"addr": ":25"}})", 20000, std::nullopt, nullptr},
        {R"({"smtp_server": {"max_sessions": 7, "max_sessions_per_ip": 3}})", 7, 3, nullptr},
        {R"({"smtp_server": {"MAX_SESSIONS": 0, "Max_Sessions_Per_IP": 0}})", 0, 0, nullptr},
        {R"({"smtp_server": {"max_sessions": null, "max_sessions_per_ip": null}})", 20000,
         std::nullopt, nullptr},
        {R"({"smtp_server": {"max_sessions": 1000000}})", 1000000, std::nullopt, nullptr},
        {R"({"smtp_server": {"max_sessions": -1}})", 0, 0,
         "smtp_server.max_sessions: expected a whole number from 0 to 1000000"},
        {R"({"smtp_server": {"max_sessions_per_ip": 2.5}})", 0, 0,
         "smtp_server.max_sessions_per_ip: expected a whole number from 0 to 1000000"},
        {R"({"smtp_server": {"max_sessions": "10"}})", 0, 0,
         "smtp_server.max_sessions: expected a whole number from 0 to 1000000"},
        {R"({"smtp_server": {"max_sessions": 1000001}})", 0, 0,
         "smtp_server.max_sessions: expected a whole number from 0 to 1000000"},
        {R"({"smtp_server": {"max_sessions": 4294967297}})", 0, 0,
         "smtp_server.max_sessions: expected a whole number from 0 to 1000000"},
    };
    for (const auto& c : cases) {
        // Tags every failure with the JSON text, so the failing case can be told apart inside the
        // loop.
        SCOPED_TRACE(c.json);
        auto cfg = decodeConfig(c.json);
        if (c.err) {
            // ASSERT returns from the whole test body, so an input that unexpectedly decodes ends
            // every later case too.
            ASSERT_FALSE(cfg);
            EXPECT_EQ(cfg.error().text, c.err);
            continue;
        }
        // Streams the decoder's own error text when a valid case is rejected.
        ASSERT_TRUE(cfg) << cfg.error().text;
        EXPECT_EQ(cfg->SMTPServerConfig.MaxSessions, c.total);
        // Compares optionals: nullopt (unset) must stay distinct from an explicit 0.
        EXPECT_EQ(cfg->SMTPServerConfig.MaxSessionsPerIP, c.perIP);
    }
}
