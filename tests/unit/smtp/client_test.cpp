// The upstream client against a scripted fake upstream: the exact wire traffic of each
// opening, mechanism choice, failure path and data transformation.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "fake_upstream.h"
#include "smtp/datastream.h"
#include "smtp/engine.h"
#include "test_util.h"

using namespace quillpost;
using namespace quillpost::smtp;
using smtptest::b64;
using smtptest::FakeUpstream;
using smtptest::runCo;

namespace {

using Lines = std::vector<std::string>;

// "\0user\0secret" is 12 bytes with an empty first field; the length is given because of the NULs.
const std::string kPlainLine = "AUTH PLAIN " + b64(std::string("\0user\0secret", 12));
// CRLF line ends and no leading dots, so its wire form is the message followed by ".\r\n".
const std::string kMessage = "Subject: hi\r\n\r\nbody\r\n";

Config configFor(const FakeUpstream& f, std::string host = "127.0.0.1") {
    Config c;
    c.Host = std::move(host);
    c.Port = f.port();
    c.Username = "user";
    c.Password = "secret";
    return c;
}

MailFromTo envelope(std::string from, std::vector<std::string> to, std::vector<std::string> copy = {},
                    std::vector<std::string> bcc = {}) {
    MailFromTo e;
    e.From = std::move(from);
    e.To = std::move(to);
    e.Copy = std::move(copy);
    e.BlindCopy = std::move(bcc);
    return e;
}

// Takes a by value and returns it extended, so calls can be nested.
Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The commands the fake records for kEnv after authentication; the message bytes are recorded
// separately as data.
const Lines kEnvelopeLines = {"MAIL FROM:<from@example.org>", "RCPT TO:<to@example.net>", "DATA"};

// ---- Openings ----

struct OpeningCase {
    // mode is how the fake offers TLS; ssl and tls are the client's settings; opening is the
    // expected lines before AUTH; firstDebug is a format string that gets the quoted host:port.
    const char* name;
    FakeUpstream::Mode mode;
    bool ssl, tls;
    Lines opening;
    std::string firstDebug;
};

class Opening : public testing::TestWithParam<OpeningCase> {};

TEST_P(Opening, WireTrafficAndDebugLines) {
    const auto& tc = GetParam();
    FakeUpstream f(tc.mode);
    f.start();
    Config cfg = configFor(f);
    cfg.SSL = tc.ssl;
    cfg.TLS = tc.tls;
    // The fake's certificate is not trusted here, so verification is switched off to test the wire
    // traffic alone.
    cfg.InsecureSkipVerify = true;
    auto w = std::make_shared<smtptest::captureWriter>();
    auto c = NewClient(&cfg, log::NewLogger(w, log::LevelDebug));
    auto env = envelope("from@example.org", {"to@example.net"});
    // runCo runs the delivery coroutine to completion.
    auto st = runCo(c->SendRawBytes(env, kMessage));
    // Joined before the checks, so the fake's record of lines and data is complete.
    f.join();
    ASSERT_TRUE(st) << st.error().text;
    // The full expected exchange: opening, AUTH PLAIN, envelope, then QUIT.
    EXPECT_EQ(f.lines(), concat(tc.opening, concat({kPlainLine}, concat(kEnvelopeLines, {"QUIT"}))));
    EXPECT_EQ(f.data(), kMessage + ".\r\n");

    std::string hp = fmt::format("\"127.0.0.1:{}\"", f.port());
    // fmt::runtime because the format string comes from the case at run time.
    Lines debug = {fmt::format(fmt::runtime(tc.firstDebug), hp)};
    // The STARTTLS line appears only when STARTTLS is requested without implicit TLS.
    if (tc.tls && !tc.ssl) debug.push_back("smtp.client.dial: Upgrading connection to SMTP host using STARTTLS");
    debug = concat(debug, {"smtp.client.dial: Starting authentication",
                           "smtp.MultiAuth.Start: Authenticating using mechanism \"PLAIN\"",
                           "smtp.client.GetWriteCloser: Sending mail from \"from@example.org\"",
                           "smtp.client.GetWriteCloser: Sending rcpt to \"to@example.net\"",
                           "smtp.client.GetWriteCloser: Sending data",
                           "smtp.dataWrapper.Close: Closing data writer",
                           "smtp.dataWrapper.Close: Sending quit"});
    EXPECT_EQ(w->messages(), debug);
    // Credentials never reach the log, neither clear nor encoded.
    EXPECT_EQ(w->text().find("secret"), std::string::npos);
    // substr(11) skips "AUTH PLAIN " (11 characters), leaving the base64 credential, which must
    // not appear in the log either.
    EXPECT_EQ(w->text().find(kPlainLine.substr(11)), std::string::npos);
}

// With both SSL and TLS set, implicit TLS wins: no STARTTLS is sent and there is one EHLO.
INSTANTIATE_TEST_SUITE_P(
    Client, Opening,
    testing::Values(
        OpeningCase{"plain", FakeUpstream::Plain, false, false, {"EHLO localhost"},
                    "smtp.client.dial: Opening unencrypted connection to SMTP host {}"},
        OpeningCase{"starttls", FakeUpstream::StartTLS, false, true,
                    {"EHLO localhost", "STARTTLS", "EHLO localhost"},
                    "smtp.client.dial: Opening unencrypted connection to SMTP host {}"},
        OpeningCase{"implicit", FakeUpstream::Implicit, true, false, {"EHLO localhost"},
                    "smtp.client.dial: Opening SSL/TLS connection to SMTP host {}"},
        OpeningCase{"implicit_over_starttls", FakeUpstream::Implicit, true, true, {"EHLO localhost"},
                    "smtp.client.dial: Opening SSL/TLS connection to SMTP host {}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Mechanism choice ----

struct MechCase {
    const char* name;
    // The extension lines the fake advertises after EHLO.
    Lines ext;
    // The lines expected between EHLO and the envelope.
    Lines auth;
    std::string err;
};

class Mechanism : public testing::TestWithParam<MechCase> {};

TEST_P(Mechanism, ChosenByServerOrder) {
    const auto& tc = GetParam();
    FakeUpstream f(FakeUpstream::Plain);
    f.ext = tc.ext;
    f.start();
    Config cfg = configFor(f);
    // No logger: the mechanism choice is judged from the wire alone.
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(envelope("from@example.org", {"to@example.net"}), kMessage));
    f.join();
    // Every case starts with EHLO; the envelope and QUIT follow only on success.
    Lines want = concat({"EHLO localhost"}, tc.auth);
    if (tc.err.empty()) {
        ASSERT_TRUE(st) << st.error().text;
        want = concat(want, concat(kEnvelopeLines, {"QUIT"}));
    } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, tc.err);
        // A failure to authenticate is classed as part of dialling.
        EXPECT_EQ(st.error().kind, StepDial);
    }
    EXPECT_EQ(f.lines(), want);
}

// AUTH LOGIN, then the user and the password, each base64-encoded on its own line.
const Lines kLoginLines = {"AUTH LOGIN", b64("user"), b64("secret")};
// The expected error wraps the fake upstream's 504 reply to a bare AUTH.
const std::string kNoMech = "SMTP error (during auth): 504 5.5.4 Unrecognized authentication type";

// The first advertised name the client supports wins: LOGIN in "LOGIN PLAIN", PLAIN in "PLAIN
// LOGIN". Unknown names are skipped and lower-case names do not match. With no match the client
// sends a bare AUTH, then "*", then QUIT.
INSTANTIATE_TEST_SUITE_P(
    Client, Mechanism,
    testing::Values(MechCase{"login_first", {"AUTH LOGIN PLAIN"}, kLoginLines, ""},
                    MechCase{"plain_first", {"AUTH PLAIN LOGIN"}, {kPlainLine}, ""},
                    MechCase{"unknown_then_plain", {"AUTH CRAM-MD5 PLAIN"}, {kPlainLine}, ""},
                    MechCase{"unknown_only", {"AUTH CRAM-MD5"}, {"AUTH", "*", "QUIT"}, kNoMech},
                    MechCase{"lower_case", {"AUTH login plain"}, {"AUTH", "*", "QUIT"}, kNoMech},
                    MechCase{"none_advertised", {"8BITMIME"}, {"AUTH", "*", "QUIT"}, kNoMech}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failure paths and envelope ----

struct FlowCase {
    const char* name;
    // Scripted replies per command word, as the fake upstream reads them; "greeting" and "." stand
    // for the greeting and the end of data.
    std::map<std::string, std::deque<std::string>> script;
    Lines ext;
    MailFromTo env;
    // Compared even on failure, showing what the client sent before it gave up.
    Lines lines;  // what the server sees
    std::string err;  // empty: success
    // The step the error is attributed to; unused when err is empty.
    int kind = StepNone;
    // Both the address the fake listens on and the host the client dials.
    std::string bind = "127.0.0.1";
    // When set, every client timeout is cut to 300 ms so the hanging cases end quickly.
    bool shortTimeouts = false;
};

class Flow : public testing::TestWithParam<FlowCase> {};

TEST_P(Flow, WireAndError) {
    const auto& tc = GetParam();
    FakeUpstream f(FakeUpstream::Plain, tc.bind);
    f.script = tc.script;
    // Without case extensions the fake keeps its default, which leads the client to AUTH PLAIN as
    // kHello shows.
    if (!tc.ext.empty()) f.ext = tc.ext;
    f.start();
    Config cfg = configFor(f, tc.bind);
    // All five timeouts are shortened, so a hang at any phase fails within 300 ms.
    if (tc.shortTimeouts) {
        cfg.Timeouts.Connect = cfg.Timeouts.Command = cfg.Timeouts.DataInit =
            cfg.Timeouts.DataBlock = cfg.Timeouts.DataTerm = std::chrono::milliseconds(300);
    }
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(tc.env, kMessage));
    f.join();
    if (tc.err.empty()) {
        EXPECT_TRUE(st) << st.error().text;
    } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, tc.err);
        EXPECT_EQ(st.error().kind, tc.kind);
    }
    // Shows that the client stopped at the right command and sent nothing after it.
    EXPECT_EQ(f.lines(), tc.lines);
}

// 1,100 extension lines: far more than any server sends, and over the reply bound.
const std::string kOverlongReply = [] {
    std::string r;
    for (int i = 0; i < 1100; ++i)
        r += fmt::format("250-X-EXTENSION-{:04} {}\r\n", i, std::string(50, 'y'));
    return r;
}();

const MailFromTo kEnv = envelope("from@example.org", {"to@example.net"});
// EHLO then AUTH PLAIN: the opening every case with default extensions shares.
const Lines kHello = {"EHLO localhost", kPlainLine};
const Lines kFull = concat(kHello, concat(kEnvelopeLines, {"QUIT"}));

// A refused greeting fails before any command. A refused EHLO falls back to HELO. Auth failures
// end with "*" and QUIT, all classed as dialling. CR or LF in an address fails before its command
// is sent. 251 counts as success. Recipients go in the order To, Copy, BlindCopy with duplicates
// kept. A null sender is sent as "<>", and 8BITMIME adds BODY=8BITMIME. A reply line of exactly
// 8192 bytes passes, 8300 fails.
INSTANTIATE_TEST_SUITE_P(
    Client, Flow,
    testing::Values(
        FlowCase{"greeting_554", {{"greeting", {"554 5.3.2 No service here\r\n"}}}, {}, kEnv, {},
                 "SMTP dial error: 554 5.3.2 No service here", StepDial},
        FlowCase{"ehlo_refused_helo_fallback",
                 {{"EHLO", {"502 5.5.2 Error: command not recognized\r\n"}}}, {}, kEnv,
                 {"EHLO localhost", "HELO localhost", "AUTH", "*", "QUIT"}, kNoMech, StepDial},
        // EHLO replies over the bounds fail, but are read to their end: the HELO that
        // follows gets its own reply, so the session goes on in step.
        FlowCase{"ehlo_reply_too_long_helo_fallback",
                 {{"EHLO", {kOverlongReply + "250 AUTH PLAIN\r\n"}}}, {}, kEnv,
                 {"EHLO localhost", "HELO localhost", "AUTH", "*", "QUIT"}, kNoMech, StepDial},
        FlowCase{"ehlo_line_too_long_helo_fallback",
                 {{"EHLO", {"250-" + std::string(20000, 'x') + "\r\n250 AUTH PLAIN\r\n"}}}, {},
                 kEnv, {"EHLO localhost", "HELO localhost", "AUTH", "*", "QUIT"}, kNoMech, StepDial},
        FlowCase{"ehlo_and_helo_refused",
                 {{"EHLO", {"502 5.5.2 no\r\n"}}, {"HELO", {"501 5.5.4 go away\r\n"}}}, {}, kEnv,
                 {"EHLO localhost", "HELO localhost"}, "SMTP error (during auth): 501 5.5.4 go away",
                 StepDial},
        FlowCase{"wrong_password",
                 {{"AUTH", {"535 5.7.8 Authentication credentials invalid\r\n"}}}, {}, kEnv,
                 concat(kHello, {"*", "QUIT"}),
                 "SMTP error (during auth): 535 5.7.8 Authentication credentials invalid", StepDial},
        FlowCase{"login_235_after_user", {{"", {"235 2.7.0 ok\r\n"}}}, {"AUTH LOGIN"}, kEnv,
                 {"EHLO localhost", "AUTH LOGIN", b64("user"), "*", "QUIT"},
                 "SMTP error (during auth): unexpected lack of server challenge", StepDial},
        FlowCase{"login_third_prompt_is_success",
                 {{"", {"334 UGFzc3dvcmQ6\r\n", "334 eHl6\r\n"}}}, {"AUTH LOGIN"}, kEnv,
                 concat({"EHLO localhost"}, concat(kLoginLines, concat(kEnvelopeLines, {"QUIT"}))), ""},
        FlowCase{"plain_challenged", {{"AUTH", {"334 \r\n"}}}, {}, kEnv, concat(kHello, {"*", "QUIT"}),
                 "SMTP error (during auth): unexpected server challenge", StepDial},
        FlowCase{"challenge_not_base64", {{"AUTH", {"334 !!!\r\n"}}}, {"AUTH LOGIN"}, kEnv,
                 {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"},
                 "SMTP error (during auth): illegal base64 data at input byte 0", StepDial},
        FlowCase{"lost_during_auth", {{"AUTH", {FakeUpstream::kClose}}}, {}, kEnv, kHello,
                 "SMTP error (during auth): unexpected EOF", StepDial},
        FlowCase{"unencrypted_to_other_host", {}, {}, kEnv, {"EHLO localhost", "QUIT"},
                 "SMTP error (during auth): unencrypted connection", StepDial, "127.0.0.2"},
        FlowCase{"mail_refused", {{"MAIL", {"451 4.3.0 Try again later\r\n"}}}, {}, kEnv,
                 concat(kHello, {"MAIL FROM:<from@example.org>"}),
                 "SMTP error (during mail from): 451 4.3.0 Try again later", StepMail},
        // A reply line is bounded at 8 KiB however it arrives (the upstream's reads are
        // smaller than the bound, so a longer line always comes in pieces).
        FlowCase{"mail_reply_line_at_the_bound",
                 {{"MAIL", {"250 " + std::string(8192 - 4, 'k') + "\r\n"}}}, {}, kEnv, kFull, ""},
        FlowCase{"mail_reply_line_over_the_bound",
                 {{"MAIL", {"250 " + std::string(8300 - 4, 'k') + "\r\n"}}}, {}, kEnv,
                 concat(kHello, {"MAIL FROM:<from@example.org>"}),
                 "SMTP error (during mail from): reply line too long", StepMail},
        FlowCase{"sender_with_crlf", {}, {}, envelope("a@x\r\nRSET", {"to@example.net"}), kHello,
                 "SMTP error (during mail from): smtp: A line must not contain CR or LF", StepMail},
        FlowCase{"recipient_with_lf", {}, {}, envelope("", {"ok@y", "b@y\nRSET"}),
                 concat(kHello, {"MAIL FROM:<>", "RCPT TO:<ok@y>"}),
                 "SMTP error (during rcpt to): smtp: A line must not contain CR or LF", StepRcpt},
        FlowCase{"second_of_three_recipients_refused",
                 {{"RCPT", {"250 ok\r\n", "550 5.1.1 No such user\r\n"}}}, {},
                 envelope("f@x", {"a@y", "b@y", "c@y"}),
                 concat(kHello, {"MAIL FROM:<f@x>", "RCPT TO:<a@y>", "RCPT TO:<b@y>"}),
                 "SMTP error (during rcpt to): 550 5.1.1 No such user", StepRcpt},
        FlowCase{"recipient_order_and_251", {{"RCPT", {"251 2.1.5 will forward\r\n"}}}, {},
                 envelope("f@x", {"a@y", "a@y"}, {"b@y"}, {"c@y"}),
                 concat(kHello, {"MAIL FROM:<f@x>", "RCPT TO:<a@y>", "RCPT TO:<a@y>", "RCPT TO:<b@y>",
                                 "RCPT TO:<c@y>", "DATA", "QUIT"}),
                 ""},
        FlowCase{"eightbitmime_and_null_sender", {}, {"AUTH PLAIN", "8BITMIME"}, envelope("", {"t@y"}),
                 concat(kHello, {"MAIL FROM:<> BODY=8BITMIME", "RCPT TO:<t@y>", "DATA", "QUIT"}), ""},
        FlowCase{"no_recipients_data_refused", {{"DATA", {"554 5.5.1 No valid recipients\r\n"}}}, {},
                 envelope("f@x", {}), concat(kHello, {"MAIL FROM:<f@x>", "DATA"}),
                 "SMTP error (during data): 554 5.5.1 No valid recipients", StepData},
        FlowCase{"end_of_data_refused", {{".", {"554 5.7.1 Message rejected\r\n"}}}, {}, kEnv,
                 concat(kHello, kEnvelopeLines),
                 "smtp.dataWrapper.Close: SMTP error (during writer close): 554 5.7.1 Message rejected",
                 StepWriterClose},
        FlowCase{"quit_refused_after_accept", {{"QUIT", {"500 5.5.1 Nope\r\n"}}}, {}, kEnv, kFull,
                 "smtp.dataWrapper.Close: SMTP error (during quit): 500 5.5.1 Nope", StepQuit},
        FlowCase{"greeting_times_out", {{"greeting", {FakeUpstream::kHang}}}, {}, kEnv, {},
                 "SMTP dial error: timeout waiting for reply", StepDial, "127.0.0.1", true},
        FlowCase{"mail_reply_times_out", {{"MAIL", {FakeUpstream::kHang}}}, {}, kEnv,
                 concat(kHello, {"MAIL FROM:<from@example.org>"}),
                 "SMTP error (during mail from): timeout waiting for reply", StepMail, "127.0.0.1", true},
        FlowCase{"end_of_data_times_out", {{".", {FakeUpstream::kHang}}}, {}, kEnv,
                 concat(kHello, kEnvelopeLines),
                 "smtp.dataWrapper.Close: SMTP error (during writer close): timeout waiting for reply",
                 StepWriterClose, "127.0.0.1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection lost while the message is written: the write's own error is the result,
// not the close's, and the close is still attempted.
TEST(Client, ConnectionLostWhileWriting) {
    FakeUpstream f(FakeUpstream::Plain);
    // The fake accepts DATA with 354 and then closes while the message is still being written.
    f.script["DATA"] = {std::string("354 go ahead\r\n") + FakeUpstream::kClose};
    f.start();
    Config cfg = configFor(f);
    auto w = std::make_shared<smtptest::captureWriter>();
    auto c = NewClient(&cfg, log::NewLogger(w, log::LevelDebug));
    // 16 MiB cannot fit in the socket buffers, so the write itself meets the closed connection.
    std::string big(16 << 20, 'x');
    auto st = runCo(c->SendRawBytes(kEnv, big));
    f.join();
    ASSERT_FALSE(st);
    // rfind(prefix, 0) == 0 checks that the text starts with "write: ".
    EXPECT_EQ(st.error().text.rfind("write: ", 0), 0u) << st.error().text;
    EXPECT_EQ(st.error().kind, StepWrite);
    // The close is still attempted, but the last debug line is its opening one: no QUIT follows.
    EXPECT_EQ(w->messages().back(), "smtp.dataWrapper.Close: Closing data writer");
}

// The least a composed message needs: one sender and one recipient.
Mail composedMail() {
    Mail m;
    m.From = "a@example.com";
    m.To = {"b@example.com"};
    return m;
}

// A server that refuses a composed message part-way and closes: the result is its reason,
// as the closing reads it, and the incomplete message is never ended.
TEST(Client, ComposedMessageCutOffGivesTheServersReason) {
    FakeUpstream f(FakeUpstream::Plain);
    // The fake sends its refusal right after 354, without waiting for data, and closes.
    f.script["DATA"] = {std::string("354 go ahead\r\n554 5.3.4 Message too big\r\n") +
                        FakeUpstream::kClose};
    f.start();
    Config cfg = configFor(f);
    auto c = NewClient(&cfg, nullptr);
    Mail m = composedMail();
    m.Subject = "big";
    // 16 MiB of body, so the refusal arrives while the message is still being written.
    m.Body = std::string(16 << 20, 'x');
    auto st = runCo(c->SendMail(m, {}));
    f.join();
    ASSERT_FALSE(st);
    // The reason is the 554 reply as read during the close, not the write's connection error.
    EXPECT_EQ(
        st.error().text,
        "smtp.dataWrapper.Close: SMTP error (during writer close): 554 5.3.4 Message too big");
    // The data never ends in the end-of-data marker, so the cut-off message is not completed.
    EXPECT_FALSE(f.data().ends_with("\r\n.\r\n"));
}

// A composed message's sender or blind copy with a line break fails at its own command,
// before anything of the message is written.
TEST(Client, ComposedMessageAddressWithLineBreakFailsAtItsCommand) {
    struct tc {
        const char* name;
        // Puts a line break into one address of an otherwise valid message.
        void (*set)(Mail&);
        const char* err;
    } cases[] = {
        {"sender", [](Mail& m) { m.From = "me@x.org\nX-Evil: 1"; },
         "SMTP error (during mail from): smtp: A line must not contain CR or LF"},
        {"blind copy", [](Mail& m) { m.BlindCopy = {"d@x.org\r\nRCPT TO:<e@x.org>"}; },
         "SMTP error (during rcpt to): smtp: A line must not contain CR or LF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream f(FakeUpstream::Plain);
        f.start();
        Config cfg = configFor(f);
        auto cl = NewClient(&cfg, nullptr);
        Mail m = composedMail();
        c.set(m);
        auto st = runCo(cl->SendMail(m, {}));
        f.join();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, c.err);
        // No message bytes reached the fake, so the check came before DATA.
        EXPECT_EQ(f.data(), "");
    }
}

// An upstream that greets and then shuts its sending side: the EHLO read sees the end,
// and the HELO fallback must fail on that same end at once instead of waiting out the
// command deadline (the error would then read as a time-out).
TEST(Client, HalfClosedUpstreamFailsWithoutWaiting) {
    asio::io_context srvCtx;
    asio::ip::tcp::acceptor acc(srvCtx, {asio::ip::make_address("127.0.0.1"), 0});
    std::string received;
    // A bare server thread rather than the fake upstream, so the half-close can be done by hand.
    std::thread srv([&] {
        auto sock = acc.accept();
        asio::write(sock, asio::buffer(std::string("220 half.test ESMTP\r\n")));
        // Only the sending side is shut; the socket still reads what the client sends.
        sock.shutdown(asio::ip::tcp::socket::shutdown_send);
        asio::error_code ec;
        char buf[256];
        // Collects the client's bytes until the client closes or an error occurs.
        for (size_t n; (n = sock.read_some(asio::buffer(buf), ec)) > 0 && !ec;)
            received.append(buf, n);
    });
    Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = acc.local_endpoint().port();
    // A two-minute command deadline: waiting it out would both stall the test and turn the error
    // into a time-out.
    cfg.Timeouts.Command = std::chrono::minutes(2);
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(kEnv, kMessage));
    srv.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "SMTP error (during auth): unexpected EOF");
    // The client sent EHLO and HELO and nothing more; no QUIT follows on an ended connection.
    EXPECT_EQ(received, "EHLO localhost\r\nHELO localhost\r\n");
}

// The host is the name localhost, not the address; the full exchange, AUTH PLAIN included, is
// expected in the clear.
TEST(Client, LocalhostNameAuthenticatesInTheClear) {
    FakeUpstream f(FakeUpstream::Plain);
    f.start();
    Config cfg = configFor(f, "localhost");
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(kEnv, kMessage));
    f.join();
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(f.lines(), kFull);
}

// ---- Data stream ----

struct DataCase {
    const char* name;
    std::string in;
    // The exact bytes the fake must receive, end-of-data marker included.
    std::string wire;
};

class DataStream : public testing::TestWithParam<DataCase> {};

// Each message is sent once in one piece and once a byte at a time: the transformation
// must not depend on where the writes are split.
TEST_P(DataStream, Transforms) {
    const auto& tc = GetParam();
    for (bool bytewise : {false, true}) {
        FakeUpstream f(FakeUpstream::Plain);
        f.start();
        Config cfg = configFor(f);
        // The concrete client type, whose GetWriteCloser returns the data writer directly.
        client c(&cfg, nullptr);
        auto run = [](client& cl, const DataCase& d, bool split) -> asio::awaitable<Status> {
            auto w = co_await cl.GetWriteCloser(kEnv);
            if (!w) co_return std::unexpected(w.error());
            if (split) {
                for (char ch : d.in) {
                    // One byte per Write: a line end or dot may then straddle every write
                    // boundary.
                    auto r = co_await (*w)->Write(std::string_view(&ch, 1));
                    if (!r) co_return std::unexpected(r.error());
                }
            } else {
                auto r = co_await (*w)->Write(d.in);
                if (!r) co_return std::unexpected(r.error());
                // Write reports every input byte as taken, not the transformed length.
                EXPECT_EQ(*r, d.in.size());
            }
            // Close sends the end-of-data marker and reads the server's reply.
            co_return co_await (*w)->Close();
        };
        auto st = runCo(run(c, tc, bytewise));
        f.join();
        ASSERT_TRUE(st) << st.error().text;
        EXPECT_EQ(f.data(), tc.wire) << (bytewise ? "byte by byte" : "one piece");
    }
}

// 5000 lines; every third one (i % 3 == 0) starts with a dot and ends in CRLF, the others end in a
// bare LF. That is 1667 × 14 + 3333 × 13 = 66,667 bytes.
std::string bigInput() {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += i % 3 ? "line of text\n" : ".dotted line\r\n";
    return s;
}
// The wire form of bigInput: dots doubled, bare LFs made CRLF, the end-of-data marker appended.
std::string bigWire() {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += i % 3 ? "line of text\r\n" : "..dotted line\r\n";
    return s + ".\r\n";
}

// Long stretches that go out unchanged (written from the caller's bytes) between lines
// that change.
std::string stretchesInput() {
    // 4000 lines of 70 't's. Lines with i % 700 == 5 get a leading ".lead" and lines with i % 900
    // == 7 end in a bare LF; all the others pass unchanged.
    std::string s;
    const std::string text(70, 't');
    for (int i = 0; i < 4000; ++i) {
        if (i % 700 == 5) s += ".lead";
        if (i % 900 == 7)
            s += text + "\n";
        else
            s += text + "\r\n";
    }
    return s;
}
// The same lines with "..lead" and CRLF throughout, then the end-of-data marker.
std::string stretchesWire() {
    std::string s;
    const std::string text(70, 't');
    for (int i = 0; i < 4000; ++i) {
        if (i % 700 == 5) s += "..lead";
        s += text + "\r\n";
    }
    return s + ".\r\n";
}

// Trace of cr_dot_cr: "x" and a lone CR become "x\r\n", a dot at a line start becomes "..", the CR
// before another CR becomes "\r\n", the CRLF stays, the next dot becomes "..", and the final CR
// gets its LF, before ".\r\n". An empty message still gets a line end before the marker.
INSTANTIATE_TEST_SUITE_P(
    Client, DataStream,
    testing::Values(DataCase{"crlf", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
                    DataCase{"dots_at_line_starts", ".a\r\nb.\r\n..c\n",
                             "..a\r\nb.\r\n...c\r\n.\r\n"},
                    DataCase{"bare_lf", "a\nb\n", "a\r\nb\r\n.\r\n"},
                    DataCase{"no_final_newline", "abc", "abc\r\n.\r\n"},
                    DataCase{"ends_with_cr", "abc\r", "abc\r\n.\r\n"},
                    DataCase{"lone_cr_ends_line", "a\rb\r.c\r\n", "a\r\nb\r\n..c\r\n.\r\n"},
                    DataCase{"cr_dot_cr", "x\r.\r\r\n.\r", "x\r\n..\r\n\r\n..\r\n.\r\n"},
                    DataCase{"empty", "", "\r\n.\r\n"},
                    DataCase{"lone_dot_line", ".\r\n", "..\r\n.\r\n"},
                    DataCase{"larger_than_buffer", bigInput(), bigWire()},
                    DataCase{"long_unchanged_stretches", stretchesInput(), stretchesWire()}),
    [](const auto& info) { return std::string(info.param.name); });

// Random messages, mostly long plain stretches with now and then a dot at a line start,
// a bare LF or a lone CR, written in pieces of random size: what the upstream receives
// must be the whole message as the stream transformation (checked byte by byte against
// its model in the data path tests) makes it, whichever of the writer's paths (copied
// into the buffer, or written from the message itself) each stretch took.
TEST(DataStream, RandomMessagesInRandomPieces) {
    // A fixed seed, so every run sends the same twelve messages.
    std::mt19937 rng(5);
    // LF and CR appear twice each, so line-end oddities come up more often than dots.
    const char specials[] = {'.', '\r', '\n', '\n', '\r'};
    for (int i = 0; i < 12; ++i) {
        std::string in;
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 200000)(rng);
        // Roughly one special byte per plain + 1 bytes: each message gets its own density.
        const int plain = std::uniform_int_distribution<int>(1, 30000)(rng);
        while (in.size() < size) {
            if (std::uniform_int_distribution<int>(0, plain)(rng) == 0)
                in += specials[rng() % sizeof specials];
            else
                in += static_cast<char>('a' + in.size() % 26);
            // A CRLF whenever the length reaches a multiple of 70, so most lines are normal.
            if (in.size() % 70 == 0) in += "\r\n";
        }
        std::string want;
        // The model starts as if just after a line end, so a dot at the very start is doubled.
        char last = '\n';
        EncodeData(in, last, want, std::string::npos);
        // The marker's prefix depends on how the model left off: after LF just ".\r\n", after a CR
        // the missing "\n" first, otherwise a full "\r\n".
        want += last == '\n' ? ".\r\n" : last == '\r' ? "\n.\r\n" : "\r\n.\r\n";

        FakeUpstream f(FakeUpstream::Plain);
        f.start();
        Config cfg = configFor(f);
        // A stream that lost its end marker fails in seconds, not at the usual deadline.
        cfg.Timeouts.DataTerm = std::chrono::seconds(5);
        client c(&cfg, nullptr);
        auto run = [](client& cl, const std::string& d,
                      std::mt19937& r) -> asio::awaitable<Status> {
            auto w = co_await cl.GetWriteCloser(kEnv);
            if (!w) co_return std::unexpected(w.error());
            for (std::size_t off = 0; off < d.size();) {
                // Piece sizes from 1 to 40,000 bytes; the offset moves by what Write reports
                // taken.
                const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40000)(r);
                auto wr = co_await (*w)->Write(std::string_view(d).substr(off, n));
                if (!wr) co_return std::unexpected(wr.error());
                off += *wr;
            }
            co_return co_await (*w)->Close();
        };
        auto st = runCo(run(c, in, rng));
        f.join();
        ASSERT_TRUE(st) << st.error().text;
        ASSERT_EQ(f.data(), want) << "message " << i << ", " << in.size() << " bytes";
    }
}

// Bytes the caller vouches for go out unlooked-at, in blocks: a message of several
// blocks and a short tail arrives whole. Vouched-for bytes that follow an unfinished
// line are looked at after all (a CR before them still needs its LF).
TEST(DataStream, VerbatimBytesGoOutAsTheyAre) {
    std::string clean;
    // Lines of 0 to 89 'v's ending in CRLF, up to at least 200,000 bytes. No dot starts a line and
    // every line end is CRLF, so the wire form equals the input.
    for (int i = 0; clean.size() < 200000; ++i) clean += std::string(i % 90, 'v') + "\r\n";
    const struct {
        const char* name;
        std::string raw, verbatim, wire;
    } cases[] = {
        {"whole message", "", clean, clean + ".\r\n"},
        {"after a line", "first\r\n", clean, "first\r\n" + clean + ".\r\n"},
        {"after a lone CR", "abc\r", "\r\nx\r\n", "abc\r\n\r\nx\r\n.\r\n"},
    };
    for (const auto& tc : cases) {
        FakeUpstream f(FakeUpstream::Plain);
        f.start();
        Config cfg = configFor(f);
        client c(&cfg, nullptr);
        auto run = [](client& cl, const auto& d) -> asio::awaitable<Status> {
            auto w = co_await cl.GetWriteCloser(kEnv);
            if (!w) co_return std::unexpected(w.error());
            // The two-argument Write is on dataWrapper; dynamic_cast throws std::bad_cast if the
            // writer is of another type.
            auto& dw = dynamic_cast<dataWrapper&>(**w);
            // Raw bytes are transformed, Verbatim ones are not. In "after a lone CR", raw "abc\r"
            // leaves a CR that the verbatim "\r\n" completes, so the wire shows
            // "abc\r\n\r\nx\r\n".
            if (auto r = co_await dw.Write(d.raw, DataForm::Raw); !r)
                co_return std::unexpected(r.error());
            if (auto r = co_await dw.Write(d.verbatim, DataForm::Verbatim); !r)
                co_return std::unexpected(r.error());
            co_return co_await dw.Close();
        };
        auto st = runCo(run(c, tc));
        f.join();
        ASSERT_TRUE(st) << tc.name << ": " << st.error().text;
        EXPECT_EQ(f.data(), tc.wire) << tc.name;
    }
}

// ---- Addresses that cannot connect ----

struct AddrCase {
    const char* name;
    std::string host;
    uint16_t port;
    bool ssl;
    std::string err;
};

class Address : public testing::TestWithParam<AddrCase> {};

// No fake upstream: every case must fail while dialling.
TEST_P(Address, FailsToDial) {
    const auto& tc = GetParam();
    Config cfg;
    cfg.Host = tc.host;
    cfg.Port = tc.port;
    cfg.SSL = tc.ssl;
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(kEnv, kMessage));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, tc.err);
    EXPECT_EQ(st.error().kind, StepDial);
}

// An empty host and a zero port are both missing addresses. Implicit TLS changes the prefix to
// "TLS dial error". "::1" without brackets is refused. A NUL in the host is kept, so the lookup
// names all 11 bytes; the expected message is given with its length of 59 because it holds the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Client, Address,
    testing::Values(
        AddrCase{"empty_host", "", 25, false, "SMTP dial error: dial tcp: missing address"},
        AddrCase{"port_zero", "127.0.0.1", 0, false, "SMTP dial error: dial tcp: missing address"},
        AddrCase{"port_zero_ssl", "127.0.0.1", 0, true,
                 "TLS dial error: dial tcp: missing address"},
        AddrCase{"ipv6_without_brackets", "::1", 25, false,
                 "SMTP dial error: dial tcp ::1:25: address ::1:25: too many colons in address"},
        // Dialled as written, not as the address before the NUL.
        AddrCase{"nul_in_host", std::string("127.0.0.1\0x", 11), 25, false,
                 std::string("SMTP dial error: dial tcp: lookup 127.0.0.1\0x: no such host", 59)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Client, ConnectionRefused) {
    uint16_t port;
    {
        asio::io_context ctx;
        asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        // The acceptor is closed at the end of this scope, so the port is no longer listening when
        // dialled.
        port = a.local_endpoint().port();
    }
    Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port;
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(kEnv, kMessage));
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().text,
        fmt::format("SMTP dial error: dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

// ---- Certificate verification ----

struct VerifyCase {
    const char* name;
    FakeUpstream::Mode mode;
    std::string san;
    bool trustCert;
    bool insecure;
    // Checked as a prefix, so the rest of a verification error is not pinned.
    std::string errPrefix;  // empty: success
};

class Verify : public testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, ServerCertificate) {
    const auto& tc = GetParam();
    // A certificate whose subject alternative names are the case's san.
    auto cert = smtptest::makeCert(tc.san);
    // The third argument is the number of deliveries the test makes against the fake: one here.
    FakeUpstream f(tc.mode, "127.0.0.1", 1, cert);
    f.start();
    Config cfg = configFor(f);
    // The fake's mode decides whether the client uses implicit TLS or STARTTLS.
    cfg.SSL = tc.mode == FakeUpstream::Implicit;
    cfg.TLS = tc.mode == FakeUpstream::StartTLS;
    cfg.InsecureSkipVerify = tc.insecure;
    // Trusting the certificate means naming it as the CA file, written to a temporary file.
    if (tc.trustCert) cfg.CAFile = smtptest::writeTempFile(std::string(tc.name) + ".pem", cert.certPem);
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(kEnv, kMessage));
    f.join();
    if (tc.errPrefix.empty()) {
        EXPECT_TRUE(st) << st.error().text;
    } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text.rfind(tc.errPrefix, 0), 0u) << st.error().text;
    }
    // The temporary CA file is removed after each case.
    if (!cfg.CAFile.empty()) std::remove(cfg.CAFile.c_str());
}

const std::string kGoodSAN = "DNS:localhost,IP:127.0.0.1";

// A trusted certificate still fails if it does not name the address dialled: "DNS:other.test" does
// not cover 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Client, Verify,
    testing::Values(
        VerifyCase{"implicit_untrusted", FakeUpstream::Implicit, kGoodSAN, false, false,
                   "TLS dial error: tls: failed to verify certificate: self-signed certificate"},
        VerifyCase{"starttls_untrusted", FakeUpstream::StartTLS, kGoodSAN, false, false,
                   "SMTP error (during STARTTLS): tls: failed to verify certificate: self-signed "
                   "certificate"},
        VerifyCase{"implicit_untrusted_but_insecure", FakeUpstream::Implicit, kGoodSAN, false, true, ""},
        VerifyCase{"implicit_trusted", FakeUpstream::Implicit, kGoodSAN, true, false, ""},
        VerifyCase{"starttls_trusted", FakeUpstream::StartTLS, kGoodSAN, true, false, ""},
        VerifyCase{"implicit_trusted_wrong_address", FakeUpstream::Implicit, "DNS:other.test", true,
                   false, "TLS dial error: tls: failed to verify certificate: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The only way to name an IPv6 upstream is in brackets: the address inside them is what
// the certificate must carry, and it is no server name to send.
TEST(Verify, BracketedIPv6Address) {
    // A certificate carrying the IPv6 address ::1 only.
    auto cert = smtptest::makeCert("IP:::1");
    FakeUpstream f(FakeUpstream::Implicit, "::1", 1, cert);
    f.start();
    // The host is written in brackets; the certificate must match the address inside them.
    Config cfg = configFor(f, "[::1]");
    cfg.SSL = true;
    cfg.CAFile = smtptest::writeTempFile("v6.pem", cert.certPem);
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(kEnv, kMessage));
    f.join();
    EXPECT_TRUE(st) << st.error().text;
    // One handshake, and its server name is empty: the IP literal is not sent as a name.
    EXPECT_EQ(f.serverNames(), std::vector<std::string>{""});
    std::remove(cfg.CAFile.c_str());
}

// The system's roots are where OpenSSL's defaults say, and the environment can move
// them: a hashed certificate directory alone (no bundle) must be enough to verify.
TEST(Verify, SystemRootsFromAHashedDirectory) {
    auto cert = smtptest::makeCert(kGoodSAN);
    // The certificate is parsed only to compute the subject hash that names its file.
    BIO* bio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(x, nullptr);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // OpenSSL looks up a hashed directory by files named after the subject hash in eight hex
        // digits, with suffix ".0".
        std::ofstream(dir / fmt::format("{:08x}.0", X509_subject_name_hash(x))) << cert.certPem;
    }
    X509_free(x);
    // Saves an environment variable, keeping "unset" distinct from an empty value.
    auto keep = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // The bundle path names a file that is never written, so only the directory can supply the
    // root.
    const auto oldDir = keep("SSL_CERT_DIR"), oldFile = keep("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    ::setenv("SSL_CERT_FILE", (dir / "no-bundle.pem").c_str(), 1);

    FakeUpstream f(FakeUpstream::StartTLS, "127.0.0.1", 1, cert);
    f.start();
    Config cfg = configFor(f);
    // STARTTLS with no CA file and no insecure setting: only the system roots can verify the
    // certificate.
    cfg.TLS = true;
    auto c = NewClient(&cfg, nullptr);
    auto st = runCo(c->SendRawBytes(kEnv, kMessage));
    f.join();
    EXPECT_TRUE(st) << st.error().text;

    auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    };
    // Restores the environment so later tests in the same process see the original roots.
    restore("SSL_CERT_DIR", oldDir);
    restore("SSL_CERT_FILE", oldFile);
    std::filesystem::remove_all(dir);
}

// Each delivery is a new connection with a handshake of its own, but the session the
// upstream gave last time is resumed: no second certificate exchange per message. Only
// sessions from handshakes that passed verification are kept.
TEST(Verify, LaterDeliveriesResumeTheTLSSession) {
    for (auto mode : {FakeUpstream::Implicit, FakeUpstream::StartTLS}) {
        SCOPED_TRACE(mode == FakeUpstream::Implicit ? "implicit" : "starttls");
        auto cert = smtptest::makeCert(kGoodSAN);
        // Three deliveries against one fake, which records whether each handshake was resumed.
        FakeUpstream f(mode, "127.0.0.1", 3, cert);
        f.start();
        Config cfg = configFor(f);
        cfg.SSL = mode == FakeUpstream::Implicit;
        cfg.TLS = mode == FakeUpstream::StartTLS;
        // The certificate is trusted, so every handshake passes verification.
        cfg.CAFile = smtptest::writeTempFile("resume.pem", cert.certPem);
        auto c = NewClient(&cfg, nullptr);
        for (int i = 0; i < 3; ++i) {
            auto st = runCo(c->SendRawBytes(kEnv, kMessage));
            EXPECT_TRUE(st) << st.error().text;
        }
        f.join();
        // The first handshake is full; the two after it resume the session it left.
        EXPECT_EQ(f.resumed(), (std::vector<bool>{false, true, true}));
        std::remove(cfg.CAFile.c_str());
    }
    // A handshake that failed verification leaves nothing to resume: the next one
    // verifies again, and fails again.
    auto cert = smtptest::makeCert(kGoodSAN);
    // Two deliveries against an untrusted certificate.
    FakeUpstream f(FakeUpstream::Implicit, "127.0.0.1", 2, cert);
    f.start();
    Config cfg = configFor(f);
    cfg.SSL = true;
    // No CA file and verification on, so every handshake fails.
    auto c = NewClient(&cfg, nullptr);
    for (int i = 0; i < 2; ++i) {
        auto st = runCo(c->SendRawBytes(kEnv, kMessage));
        // The second failure matches the first: no session from the failed handshake was reused.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text,
                  "TLS dial error: tls: failed to verify certificate: self-signed certificate");
    }
    f.join();
}

// ---- The two caches ----

TEST(Client, RacingFirstDeliveriesBuildEachCacheOnce) {
    // Two connections are expected, one per racing delivery.
    FakeUpstream f(FakeUpstream::Implicit, "127.0.0.1", 2);
    f.start();
    Config cfg = configFor(f);
    cfg.SSL = true;
    cfg.InsecureSkipVerify = true;
    auto c = NewClient(&cfg, nullptr);

    asio::io_context ctx;
    std::vector<Status> results;
    std::mutex mu;
    // Each delivery starts on its own strand of one context, so two threads can run them at once.
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(asio::make_strand(ctx), c->SendRawBytes(kEnv, kMessage),
                       [&](std::exception_ptr, Status s) {
                           // Completions may come from either thread, so the result list is
                           // locked.
                           std::lock_guard l(mu);
                           results.push_back(s);
                       });
    std::thread t([&] { ctx.run(); });
    ctx.run();
    t.join();
    f.join();
    ASSERT_EQ(results.size(), 2u);
    for (auto& r : results) EXPECT_TRUE(r) << r.error().text;
    // Both deliveries raced to build the host:port string and the TLS settings, yet each was built
    // once.
    EXPECT_EQ(cfg.hostportBuilds(), 1);
    EXPECT_EQ(cfg.tlsConfigBuilds(), 1);

    // SetConfig starts the record over with empty caches.
    c->SetConfig(&cfg);
    // SetConfig clears both caches, and with them the build counts.
    EXPECT_EQ(cfg.hostportBuilds(), 0);
    EXPECT_EQ(cfg.tlsConfigBuilds(), 0);
}

}  // namespace
