#include <re2/re2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif
#include <mutex>
#include <thread>

#include "harness.h"
#include "smtpd/data.h"
#include "smtpd/rdns.h"
#include "smtpd/transport.h"

namespace qtest {
namespace {

// Bytes of heap in use by the whole process right now.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    auto mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

const std::string k500 = "500 5.5.2 Syntax error, command unrecognized";
const std::string k502 = "502 5.5.1 Command not implemented";
const std::string kOk = "250 2.0.0 Ok";

// What the callbacks saw, shared with the server's threads.
struct Seen {
    std::mutex mu;
    std::vector<std::string> messages;
    std::vector<bool> verbatim;  // told the message needs no change on the wire
    std::vector<std::vector<std::string>> rcpts;
    std::vector<std::string> auth;  // mech|user|pass|challenge
    std::atomic<int> rcptCalls{0};
};

smtpd::HandlerFunc recordingHandler(std::shared_ptr<Seen> seen, std::string refusal = "") {
    return [seen, refusal](std::string, std::string, const std::vector<std::string>& to,
                           std::string_view data,
                           bool verbatim) -> asio::awaitable<quillpost::Status> {
        {
            std::lock_guard lk(seen->mu);
            seen->messages.emplace_back(data);
            seen->verbatim.push_back(verbatim);
            seen->rcpts.push_back(to);
        }
        if (!refusal.empty()) co_return quillpost::Fail(refusal);
        co_return quillpost::Ok();
    };
}

// Accepts user "u" with password "p"; user "err" makes the check fail with a reply text.
smtpd::AuthHandlerFunc recordingAuth(std::shared_ptr<Seen> seen) {
    return [seen](std::string, std::string mech, std::string user, std::string pass,
                  std::string challenge) -> asio::awaitable<quillpost::Result<bool>> {
        {
            std::lock_guard lk(seen->mu);
            seen->auth.push_back(mech + "|" + user + "|" + pass + "|" + challenge);
        }
        if (user == "err") co_return quillpost::Fail("454 4.7.0 Temporary 100% failure");
        co_return user == "u" && pass == "p";
    };
}

TEST(Dialogue, SimpleCommandsAndUnknownVerbs) {
    TestServer srv(baseServer());
    Client c(srv.port);
    EXPECT_EQ(c.line(), kGreeting);
    runScript(c, {
                     {"HELO client.example", "250 mx.test greets client.example"},
                     {"hElO 100% sure", "250 mx.test greets 100% sure"},
                     {"HELO", "250 mx.test greets "},
                     {"NOOP ignored args", kOk},
                     {"VRFY user", k502},
                     {"EXPN list", k502},
                     {"help", k502},
                     {"", k500},
                     {"HELLO x", k500},
                     {"NOOPS", k500},
                     {"STARTTLSX", k500},
                     {"MAIL\tFROM:<a@b>", k500},
                     {"   noop   ", kOk},
                     // Unicode white space around the command and its argument goes too,
                     // and the verb is upper-cased by Unicode's rules.
                     {"\u3000NOOP\u00a0", kOk},
                     {"HELO \u2003host\u0085", "250 mx.test greets host"},
                     {"HELO h\u00e9\u00a0x", "250 mx.test greets h\u00e9\u00a0x"},
                     {"\u017ftarttls", k502},
                     {"rcpt\u00a0TO:<a>", k500},
                     {"\u0131\u017f", k500},
                     {"STARTTLS", k502},
                     {"STARTTLS now", "501 5.5.2 Syntax error (no parameters allowed)"},
                     {"AUTH", k502},
                 });
    // A bare LF ends a command line as well; pipelined commands are answered in order.
    c.send("NOOP\nHELO a\r\nRSET\r\n");
    EXPECT_EQ(c.reply(), kOk);
    EXPECT_EQ(c.reply(), "250 mx.test greets a");
    EXPECT_EQ(c.reply(), kOk);
    EXPECT_EQ(c.cmd("quit"), "221 2.0.0 mx.test qtest ESMTP Service closing transmission channel");
    EXPECT_EQ(c.line(), "<closed>");
}

TEST(Dialogue, OverlongLineIsDroppedAndSessionGoesOn) {
    TestServer srv(baseServer());
    Client c(srv.port);
    c.line();
    // Just within the bound (line ending included), then far beyond it.
    EXPECT_EQ(c.cmd("NOOP " + std::string(12288 - 7, 'x')), kOk);
    EXPECT_EQ(c.cmd("NOOP " + std::string(12288 - 6, 'x')),
              "500 5.5.2 Syntax error, line too long");
    EXPECT_EQ(c.cmd(std::string(3'000'000, 'y')), "500 5.5.2 Syntax error, line too long");
    EXPECT_EQ(c.cmd("NOOP"), kOk);
}

TEST(Dialogue, SilentClientGetsTimeoutReply) {
    auto s = baseServer();
    s.Timeout = std::chrono::milliseconds(200);
    TestServer srv(s);
    Client c(srv.port);
    EXPECT_EQ(c.line(), kGreeting);
    EXPECT_EQ(c.line(),
              "421 4.4.2 mx.test qtest ESMTP Service closing transmission channel after timeout "
              "exceeded");
    EXPECT_EQ(c.line(), "<closed>");
}

TEST(Dialogue, Gates) {
    auto s = baseServer();
    s.TLSConfig = serverTLS();
    s.TLSRequired = true;
    {
        TestServer srv(s);
        Client c(srv.port);
        c.line();
        const std::string tlsFirst = "530 5.7.0 Must issue a STARTTLS command first";
        runScript(c, {{"MAIL FROM:<a>", tlsFirst},
                      {"RCPT TO:<b>", tlsFirst},
                      {"DATA", tlsFirst},
                      {"RSET", tlsFirst},
                      {"AUTH PLAIN", tlsFirst},
                      {"EHLO x",
                       "250-mx.test greets x\r\n250-SIZE 0\r\n250-STARTTLS\r\n250 "
                       "ENHANCEDSTATUSCODES"},
                      {"HELO x", "250 mx.test greets x"},
                      {"NOOP", kOk},
                      {"VRFY", k502},
                      {"EXPN x", k502},
                      {"HELP", k502}});
        EXPECT_EQ(c.cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
        ASSERT_FALSE(c.startTLS());
        EXPECT_EQ(c.cmd("MAIL FROM:<a>"), "250 2.1.0 Ok");
    }
    auto a = baseServer();
    a.AuthHandler = recordingAuth(std::make_shared<Seen>());
    a.AuthMechs = {{"PLAIN", true}};
    a.AuthRequired = true;
    TestServer srv(a);
    Client c(srv.port);
    c.line();
    const std::string authFirst = "530 5.7.0 Authentication required";
    runScript(c, {{"MAIL FROM:<a>", authFirst},
                  {"RCPT TO:<b>", authFirst},
                  {"DATA", authFirst},
                  {"RSET", kOk},
                  {"AUTH PLAIN AHUAcA==", "235 2.7.0 Authentication successful"},
                  {"MAIL FROM:<a>", "250 2.1.0 Ok"}});
}

TEST(Dialogue, TraceKeepsCredentialsAndDataOut) {
    auto seen = std::make_shared<Seen>();
    std::vector<std::string> lines;
    std::mutex mu;
    auto s = baseServer();
    s.AuthHandler = recordingAuth(seen);
    s.AuthMechs = {{"LOGIN", true}, {"PLAIN", true}};
    s.LogRead = s.LogWrite = [&](std::string_view ip, std::string_view dir, std::string_view text) {
        std::lock_guard lk(mu);
        lines.push_back(std::string(ip) + " " + std::string(dir) + " " + std::string(text));
    };
    smtpd::Debug = true;
    {
        TestServer srv(s);
        Client c(srv.port);
        c.line();
        c.cmd("AUTH PLAIN\u00a0AHUAcA==");  // a no-break space ends the mechanism too
        c.cmd("AUTH AHUAcA==");             // credentials where the mechanism belongs
        c.cmd("AUTH dXNlcgBwYXNzd29yZA");   // the same, unpadded
        c.cmd("AUTH Plain AHUAcQ==");       // a known name in mixed case is shown
        c.cmd("auth plain AHUAcA==");
        c.cmd("AUTH   LOGIN");
        c.cmd("dTI=");  // answer within the exchange
        c.cmd("cDI=");
        c.cmd("MAIL FROM:<a>");
        c.cmd("RCPT TO:<b>");
        c.cmd("DATA");
        c.cmd("secret body\r\n.");
        c.cmd("QUIT");
        EXPECT_EQ(c.line(), "<closed>");
    }
    smtpd::Debug = false;
    std::vector<std::string> want = {
        "127.0.0.1 WROTE " + kGreeting,
        "127.0.0.1 READ AUTH PLAIN",
        "127.0.0.1 WROTE 504 5.5.4 Unrecognized authentication type",
        "127.0.0.1 READ AUTH",
        "127.0.0.1 WROTE 504 5.5.4 Unrecognized authentication type",
        "127.0.0.1 READ AUTH",
        "127.0.0.1 WROTE 504 5.5.4 Unrecognized authentication type",
        "127.0.0.1 READ AUTH Plain",
        "127.0.0.1 WROTE 535 5.7.8 Authentication credentials invalid",
        "127.0.0.1 READ auth plain",
        "127.0.0.1 WROTE 235 2.7.0 Authentication successful",
        "127.0.0.1 READ AUTH   LOGIN",
        "127.0.0.1 WROTE 503 5.5.1 Bad sequence of commands (already authenticated for this "
        "session)",
        "127.0.0.1 READ dTI=",
        "127.0.0.1 WROTE 500 5.5.2 Syntax error, command unrecognized",
        "127.0.0.1 READ cDI=",
        "127.0.0.1 WROTE 500 5.5.2 Syntax error, command unrecognized",
        "127.0.0.1 READ MAIL FROM:<a>",
        "127.0.0.1 WROTE 250 2.1.0 Ok",
        "127.0.0.1 READ RCPT TO:<b>",
        "127.0.0.1 WROTE 250 2.1.5 Ok",
        "127.0.0.1 READ DATA",
        "127.0.0.1 WROTE 354 Start mail input; end with <CR><LF>.<CR><LF>",
        "127.0.0.1 WROTE 250 2.0.0 Ok: queued",
        "127.0.0.1 READ QUIT",
        "127.0.0.1 WROTE 221 2.0.0 mx.test qtest ESMTP Service closing transmission channel",
    };
    std::lock_guard lk(mu);
    EXPECT_EQ(lines, want);
}

TEST(Dialogue, TraceToStandardErrorWhenNoCallback) {
    char path[] = "/tmp/smtpd-trace-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    int saved = ::dup(2);
    ::dup2(fd, 2);
    smtpd::Debug = true;
    {
        TestServer srv(baseServer());
        Client c(srv.port);
        c.line();
        c.cmd("NOOP");
        c.cmd("AUTH PLAIN c2VjcmV0");
    }
    smtpd::Debug = false;
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    ::unlink(path);
    EXPECT_TRUE(RE2::PartialMatch(
        all, R"((?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 127\.0\.0\.1 READ NOOP$)"))
        << all;
    EXPECT_TRUE(RE2::PartialMatch(
        all, R"((?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 127\.0\.0\.1 WROTE 250 2\.0\.0 Ok$)"))
        << all;
    EXPECT_EQ(all.find("c2VjcmV0"), std::string::npos);
}

TEST(Dialogue, DualStackListenerShowsPlainAddresses) {
    auto seen = std::make_shared<Seen>();
    std::vector<std::string> ips, addrs;
    std::mutex mu;
    auto s = baseServer();
    s.LogRead = [&](std::string_view ip, std::string_view, std::string_view) {
        std::lock_guard lk(mu);
        ips.emplace_back(ip);
    };
    s.HandlerRcpt = [&](std::string addr, std::string, std::string) -> asio::awaitable<bool> {
        std::lock_guard lk(mu);
        addrs.push_back(addr);
        co_return true;
    };
    s.Handler = recordingHandler(seen);
    smtpd::Debug = true;
    TestServer srv(s, ":0");  // every IPv4 and IPv6 address
    for (const char* host : {"127.0.0.1", "::1"}) {
        Client c(srv.port, false, host);
        c.line();
        runScript(c, {{"MAIL FROM:<a>", "250 2.1.0 Ok"},
                      {"RCPT TO:<b>", "250 2.1.5 Ok"},
                      {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"},
                      {"x\r\n.", "250 2.0.0 Ok: queued"}});
        std::string port = std::to_string(c.socket().local_endpoint().port());
        std::lock_guard lk(mu);
        EXPECT_EQ(ips.back(), host);
        EXPECT_EQ(addrs.back(), std::string(host) == "::1" ? "[::1]:" + port : "127.0.0.1:" + port);
    }
    smtpd::Debug = false;
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->messages.size(), 2u);
    EXPECT_NE(seen->messages[0].find(" [127.0.0.1])\r\n"), std::string::npos);
    EXPECT_NE(seen->messages[1].find(" [::1])\r\n"), std::string::npos);
}

// Each case: server limits, then a script of commands with their exact replies.
struct TxCase {
    const char* name;
    int64_t maxSize;
    std::vector<Step> steps;
};

TEST(Transaction, StateTable) {
    const std::string mailOk = "250 2.1.0 Ok", rcptOk = "250 2.1.5 Ok";
    const std::string badFrom =
        "501 5.5.4 Syntax error in parameters or arguments (invalid FROM parameter)";
    const std::string badSize =
        "501 5.5.4 Syntax error in parameters or arguments (invalid SIZE parameter)";
    const std::string badTo =
        "501 5.5.4 Syntax error in parameters or arguments (invalid TO parameter)";
    const std::string noMail = "503 5.5.1 Bad sequence of commands (MAIL required before RCPT)";
    const std::string noRcpt =
        "503 5.5.1 Bad sequence of commands (MAIL & RCPT required before DATA)";
    const std::string go = "354 Start mail input; end with <CR><LF>.<CR><LF>";
    std::vector<TxCase> cases = {
        {"null sender and lower case",
         0,
         {{"MAIL from:<>", mailOk},
          {"mail FROM: <x@y>", mailOk},
          {"MAIL FROM:  <x@y>", badFrom},
          {"MAIL TO:<x>", badFrom}}},
        {"parameters need SIZE",
         0,
         {{"MAIL FROM:<a> BODY=8BITMIME", badSize},
          {"MAIL FROM:<a> BODY=8BITMIME SIZE=1000", mailOk},
          {"MAIL FROM:<a> SIZE=99999999999999999999", badSize},
          {"MAIL FROM:<a> SIZE=000123", mailOk},
          {"MAIL FROM:<a> SIZE=9223372036854775807", mailOk}}},
        {"declared size against the limit",
         500,
         {{"MAIL FROM:<a> SIZE=500", mailOk},
          {"MAIL FROM:<a> SIZE=501",
           "552 5.3.4 Requested mail action aborted: exceeded storage allocation (500)"}}},
        {"refused MAIL keeps sender, drops recipients",
         0,
         {{"MAIL FROM:<a>", mailOk},
          {"RCPT TO:<b>", rcptOk},
          {"MAIL FROM:bad", badFrom},
          {"DATA", noRcpt},
          {"RCPT TO:<c>", rcptOk},
          {"DATA", go}}},
        {"second MAIL restarts",
         0,
         {{"MAIL FROM:<a>", mailOk},
          {"RCPT TO:<b>", rcptOk},
          {"MAIL FROM:<c>", mailOk},
          {"DATA", noRcpt}}},
        {"RCPT rules",
         0,
         {{"RCPT TO:bad", noMail},
          {"MAIL FROM:<a>", mailOk},
          {"RCPT TO:<>", badTo},
          {"RCPT TO:<a> NOTIFY=NEVER", rcptOk},
          {"rcpt to: <b>", rcptOk}}},
        {"RSET and HELO reset",
         0,
         {{"MAIL FROM:<a>", mailOk},
          {"RCPT TO:<b>", rcptOk},
          {"RSET", kOk},
          {"RCPT TO:<b>", noMail},
          {"MAIL FROM:<a>", mailOk},
          {"HELO x", "250 mx.test greets x"},
          {"RCPT TO:<b>", noMail}}},
        {"DATA needs both", 0, {{"DATA", noRcpt}, {"MAIL FROM:<a>", mailOk}, {"DATA", noRcpt}}},
        // Text after an address's own '>' must not travel upstream as parameters, nor
        // control characters inside a command or log line.
        {"addresses that would not stay addresses upstream",
         0,
         {{"MAIL FROM:<me@x> AUTH=<ceo@corp.example>", badFrom},
          {"MAIL FROM:<a\rb>", badFrom},
          {std::string("MAIL FROM:<a\0b>", 15), badFrom},
          {"MAIL FROM:<a\x1b[2Kb>", badFrom},
          {"MAIL FROM:<\"quoted name\"@x> SIZE=10", mailOk},
          {"RCPT TO:<you@y> NOTIFY=SUCCESS ORCPT=rfc822;boss@y <w>", badTo},
          {"RCPT TO:<a\x7f>", badTo},
          {"RCPT TO:<a\tb>", badTo},
          {"RCPT TO:<\xc3\xa9t\xc3\xa9@x>", rcptOk},
          {"DATA", go}}},
    };
    TestServer plain(baseServer());
    auto limited = baseServer();
    limited.MaxSize = 500;
    TestServer small(limited);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c(tc.maxSize ? small.port : plain.port);
        c.line();
        runScript(c, tc.steps);
    }
}

TEST(Transaction, RecipientLimit) {
    auto seen = std::make_shared<Seen>();
    auto s = baseServer();
    s.HandlerRcpt = [seen](std::string, std::string, std::string to) -> asio::awaitable<bool> {
        seen->rcptCalls++;
        co_return to != "nobody";
    };
    s.Handler = recordingHandler(seen);
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    c.cmd("MAIL FROM:<a>");
    EXPECT_EQ(c.cmd("RCPT TO:<nobody>"),
              "550 5.1.0 Requested action not taken: mailbox unavailable");
    std::string many;
    for (int i = 0; i < 102; ++i) many += "RCPT TO:<r" + std::to_string(i) + ">\r\n";
    c.send(many);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.reply(), "250 2.1.5 Ok");
    EXPECT_EQ(c.reply(), "452 4.5.3 Too many recipients");
    EXPECT_EQ(c.reply(), "452 4.5.3 Too many recipients");
    EXPECT_EQ(seen->rcptCalls.load(), 101);
    c.cmd("DATA");
    EXPECT_EQ(c.cmd("x\r\n."), "250 2.0.0 Ok: queued");
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->rcpts.at(0).size(), 100u);
}

TEST(Data, DotsLineEndingsAndTraceHeader) {
    auto seen = std::make_shared<Seen>();
    auto s = baseServer();
    s.Handler = recordingHandler(seen);
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    c.cmd("EHLO laptop");
    c.cmd("MAIL FROM:<a@x>");
    c.cmd("RCPT TO:<first@y>");
    c.cmd("RCPT TO:<second@y>");
    EXPECT_EQ(c.cmd("DATA"), "354 Start mail input; end with <CR><LF>.<CR><LF>");
    c.send("Subject: t\r\n\r\n..two\r\n.\nbare\n.x\r\n.\r\n");
    EXPECT_EQ(c.reply(), "250 2.0.0 Ok: queued");
    // The envelope is gone after a delivered message.
    EXPECT_EQ(c.cmd("DATA"),
              "503 5.5.1 Bad sequence of commands (MAIL & RCPT required before DATA)");
    // A message in wire form is handed on as such (the other needed its dots and line
    // ends seen to).
    c.cmd("MAIL FROM:<a@x>");
    c.cmd("RCPT TO:<first@y>");
    c.cmd("DATA");
    c.send("Subject: t\r\n\r\nplain\r\n.\r\n");
    EXPECT_EQ(c.reply(), "250 2.0.0 Ok: queued");
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->messages.size(), 2u);
    EXPECT_EQ(seen->verbatim, (std::vector<bool>{false, true}));
    const std::string& m = seen->messages[0];
    std::string header, body;
    ASSERT_TRUE(RE2::FullMatch(
        m,
        R"((?s)(Received: from laptop \(\S+ \[127\.0\.0\.1\]\)\r\n        by mx\.test \(qtest\) with SMTP\r\n        for <first@y>; (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [ 123]\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4} \([^)]+\)\r\n)(.*))",
        &header, nullptr, nullptr, &body))
        << m;
    EXPECT_EQ(body, "Subject: t\r\n\r\n.two\r\n\nbare\nx\r\n");
}

TEST(Data, ClientTextCannotBreakTheTraceHeader) {
    auto seen = std::make_shared<Seen>();
    auto s = baseServer();
    s.Handler = recordingHandler(seen);
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    EXPECT_EQ(c.cmd("EHLO a\rX-Injected: 1").substr(0, 40),
              "250-mx.test greets a\rX-Injected: 1\r\n250-");
    c.cmd("MAIL FROM:<a>");
    // A recipient cannot carry one: control characters are refused in the envelope.
    EXPECT_EQ(c.cmd("RCPT TO:<b\rX-Too: 2>"),
              "501 5.5.4 Syntax error in parameters or arguments (invalid TO parameter)");
    c.cmd("RCPT TO:<b>");
    c.cmd("DATA");
    EXPECT_EQ(c.cmd("."), "250 2.0.0 Ok: queued");
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->messages.size(), 1u);
    EXPECT_TRUE(seen->messages[0].starts_with("Received: from a?X-Injected: 1 ("))
        << seen->messages[0];
}

// The trace header's date is when the message arrived whole, not when DATA began: a
// slow client's message must not look older than it is.
TEST(Data, TraceHeaderIsDatedAtTheEndOfTheData) {
    auto seen = std::make_shared<Seen>();
    auto s = baseServer();
    s.Handler = recordingHandler(seen);
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    c.cmd("MAIL FROM:<a>");
    c.cmd("RCPT TO:<b>");
    EXPECT_EQ(c.cmd("DATA"), "354 Start mail input; end with <CR><LF>.<CR><LF>");
    const std::time_t started = std::time(nullptr);
    c.send("Subject: slow\r\n\r\n");
    while (std::time(nullptr) < started + 2) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.cmd("."), "250 2.0.0 Ok: queued");
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->messages.size(), 1u);
    const std::string& m = seen->messages[0];
    const auto semi = m.find("; ");
    ASSERT_NE(semi, std::string::npos) << m;
    std::tm tm{};
    ASSERT_NE(::strptime(m.c_str() + semi + 2, "%a, %d %b %Y %H:%M:%S %z", &tm), nullptr) << m;
    const std::time_t dated = ::timegm(&tm) - tm.tm_gmtoff;
    EXPECT_GE(dated, started + 2) << m;
    EXPECT_TRUE(m.ends_with("\r\nSubject: slow\r\n\r\n")) << m;
}

TEST(Data, SizeLimitIsCountedAfterDotRemoval) {
    auto seen = std::make_shared<Seen>();
    auto s = baseServer();
    s.MaxSize = 100;
    s.Handler = recordingHandler(seen);
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    const std::string exact =
        "." + std::string(98, 'a') + "\r\n";  // 100 bytes once the dot is gone
    runScript(c, {{"MAIL FROM:<a>", "250 2.1.0 Ok"},
                  {"RCPT TO:<b>", "250 2.1.5 Ok"},
                  {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"},
                  {exact + ".", "250 2.0.0 Ok: queued"}});
    // 101 bytes: read to the end line, none of it taken as a command, then 552; the
    // envelope stays for another DATA.
    runScript(c, {{"MAIL FROM:<a>", "250 2.1.0 Ok"},
                  {"RCPT TO:<b>", "250 2.1.5 Ok"},
                  {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"},
                  {std::string(99, 'b') + "\r\nQUIT\r\nNOOP\r\n.",
                   "552 5.3.4 Requested mail action aborted: exceeded storage allocation (100)"},
                  {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"},
                  {"short\r\n.", "250 2.0.0 Ok: queued"}});
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->messages.size(), 2u);
    EXPECT_EQ(seen->messages[0].substr(seen->messages[0].size() - 100),
              std::string(98, 'a') + "\r\n");
    EXPECT_TRUE(seen->messages[1].ends_with(">)\r\nshort\r\n") ||
                seen->messages[1].ends_with("\r\nshort\r\n"));
}

// A large message is read straight into its own buffer in big pieces: every byte must
// come out as a small message's would (one dot off, line ends as sent), the commands
// sent right behind its end line must still be read as commands, and the size limit
// must hold, over a plain connection and over TLS.
TEST(Data, LargeMessagesKeepEveryByteAndTheCommandsBehindThem) {
    std::string wire, want;
    for (int i = 0; wire.size() < 250 * 1024; ++i) {
        std::string line = std::to_string(i) + std::string(60 + i % 17, 'a' + i % 26);
        line += i % 211 == 0 ? "\n" : "\r\n";
        if (i % 97 == 0) {
            wire += "." + line;  // a leading dot, taken off
        } else if (i % 89 == 0) {
            wire += ".." + line;  // one of two dots taken off
            want += ".";
        } else {
            wire += line;
        }
        want += line;
    }
    std::string behind = "RSET\r\n";
    for (int i = 0; i < 3000; ++i) behind += "NOOP\r\n";  // more than one read buffer holds
    behind += "MAIL FROM:<again>\r\n";

    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        auto seen = std::make_shared<Seen>();
        auto s = baseServer();
        s.MaxSize = 300 * 1024;
        s.Handler = recordingHandler(seen);
        if (tls) {
            s.TLSConfig = serverTLS();
            s.TLSListener = true;
        }
        TestServer srv(s);
        Client c(srv.port, tls);
        c.line();
        c.cmd("MAIL FROM:<a>");
        c.cmd("RCPT TO:<b>");
        ASSERT_EQ(c.cmd("DATA"), "354 Start mail input; end with <CR><LF>.<CR><LF>");
        c.send(wire);
        // Once the server has taken the data, the end line and the commands behind it
        // arrive together, so that one read takes more of them than the command buffer
        // holds.
        std::this_thread::sleep_for(200ms);
        c.send(".\r\n" + behind);
        EXPECT_EQ(c.reply(), "250 2.0.0 Ok: queued");
        EXPECT_EQ(c.reply(), kOk);
        int noops = 0;
        while (noops < 3000 && c.reply() == kOk) ++noops;
        EXPECT_EQ(noops, 3000);
        EXPECT_EQ(c.reply(), "250 2.1.0 Ok");
        {
            std::lock_guard lk(seen->mu);
            ASSERT_EQ(seen->messages.size(), 1u);
            const std::string& m = seen->messages[0];
            ASSERT_GE(m.size(), want.size());
            EXPECT_TRUE(m.ends_with(want)) << "message differs from what was sent";
            EXPECT_EQ(m.find("\r\nReceived:"), std::string::npos);
        }
        // Over the limit: read to its end line, refused, and the session goes on.
        c.cmd("RCPT TO:<b>");
        ASSERT_EQ(c.cmd("DATA"), "354 Start mail input; end with <CR><LF>.<CR><LF>");
        c.send(wire + wire + ".\r\nNOOP\r\n");
        EXPECT_EQ(c.reply(),
                  "552 5.3.4 Requested mail action aborted: exceeded storage allocation (307200)");
        EXPECT_EQ(c.reply(), kOk);
    }
}

TEST(Data, EndlessLineStaysBounded) {
    auto s = baseServer();
    s.MaxSize = 1 << 20;
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    c.cmd("MAIL FROM:<a>");
    c.cmd("RCPT TO:<b>");
    c.cmd("DATA");
    const std::size_t before = heapInUse();
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 48; ++i) c.send(chunk);
    // All but what the socket buffers hold has been read by now, still inside one line.
    const std::size_t during = heapInUse();
    EXPECT_EQ(c.cmd("\r\n."),
              "552 5.3.4 Requested mail action aborted: exceeded storage allocation (1048576)");
    // The limit (1 MiB) plus buffers; a line kept whole would be about 48 MiB.
    EXPECT_LT(during - std::min(during, before), std::size_t(8) << 20);
}

TEST(Data, ReadFailuresInsideTheData) {
    auto s = baseServer();
    s.Timeout = std::chrono::milliseconds(300);
    TestServer srv(s);
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "client goes silent" : "client closes its side");
        Client c(srv.port);
        c.line();
        c.cmd("MAIL FROM:<a>");
        c.cmd("RCPT TO:<b>");
        EXPECT_EQ(c.cmd("DATA"), "354 Start mail input; end with <CR><LF>.<CR><LF>");
        c.send("partial line");
        if (silent) {
            EXPECT_EQ(c.line(),
                      "421 4.4.2 mx.test qtest ESMTP Service closing transmission channel after "
                      "timeout exceeded");
        } else {
            c.socket().shutdown(tcp::socket::shutdown_send);
            EXPECT_EQ(c.line(), "451 4.3.0 Requested action aborted: local error in processing");
        }
        EXPECT_EQ(c.line(), "<closed>");
    }
}

// Messages held at once count against one budget: a message that finds it full is
// read to its end and refused for now, the session goes on, and once the other
// message is handed off the same envelope goes through.
TEST(Data, MessagesHeldAtOnceShareOneBudget) {
    auto s = baseServer();
    s.MessageBudget = std::make_shared<smtpd::MessageMemory>(64 * 1024);
    // The first message's handler holds it until the test lets go.
    struct Gate {
        std::atomic<int> calls{0};
        std::atomic<bool> holding{false}, release{false};
    };
    auto gate = std::make_shared<Gate>();
    s.Handler = [gate](std::string, std::string, const std::vector<std::string>&, std::string_view,
                       bool) -> asio::awaitable<quillpost::Status> {
        if (gate->calls++ == 0) {
            gate->holding = true;
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (int i = 0; i < 2000 && !gate->release; ++i) {
                t.expires_after(10ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        co_return quillpost::Ok();
    };
    auto budget = s.MessageBudget;
    TestServer srv(s);
    std::string body;
    for (int i = 0; i < 40; ++i) body += std::string(998, 'x') + "\r\n";
    body += ".\r\n";
    auto envelope = [](Client& c) {
        c.line();
        runScript(c, {{"MAIL FROM:<a@x>", "250 2.1.0 Ok"},
                      {"RCPT TO:<b@y>", "250 2.1.5 Ok"},
                      {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"}});
    };
    Client a(srv.port), b(srv.port);
    envelope(a);
    a.send(body);
    for (int i = 0; i < 1000 && !gate->holding; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gate->holding);
    envelope(b);
    b.send(body);
    EXPECT_EQ(b.reply(), "452 4.3.1 Insufficient system storage");
    EXPECT_EQ(b.cmd("NOOP"), kOk);
    gate->release = true;
    EXPECT_EQ(a.reply(), "250 2.0.0 Ok: queued");
    EXPECT_EQ(b.cmd("DATA"), "354 Start mail input; end with <CR><LF>.<CR><LF>");
    b.send(body);
    EXPECT_EQ(b.reply(), "250 2.0.0 Ok: queued");
    // Given back as the DATA command ends, just after its reply went out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (budget->Held() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(budget->Held(), 0);
}

// A message refused for want of room, or for its size, gives its memory back as soon as
// it is refused, not when its client at last ends it: a slow client must not hold
// memory (outside the budget, or inside it, keeping other messages out) for a message
// that is already lost.
TEST(Data, RefusedMessageLetsGoOfItsMemoryAtOnce) {
    const struct {
        int64_t budget, maxSize;
        const char* reply;
    } cases[] = {
        {1 << 20, 0, "452 4.3.1 Insufficient system storage"},
        {256 << 20, 1 << 20,
         "552 5.3.4 Requested mail action aborted: exceeded storage allocation (1048576)"},
    };
    for (const auto& tc : cases) {
        auto s = baseServer();
        s.MessageBudget = std::make_shared<smtpd::MessageMemory>(tc.budget);
        s.MaxSize = tc.maxSize;
        auto budget = s.MessageBudget;
        TestServer srv(s);
        const std::size_t before = smtpd::MessageBuffer::MappedBytes();
        Client c(srv.port);
        c.line();
        runScript(c, {{"MAIL FROM:<a@x>", "250 2.1.0 Ok"},
                      {"RCPT TO:<b@y>", "250 2.1.5 Ok"},
                      {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"}});
        // Far more than the socket buffers hold, so that most of it has been read (and
        // the bound passed) once the send is done; the end line is still to come.
        std::string line = std::string(998, 'x') + "\r\n";
        std::string chunk;
        for (int i = 0; i < 1024; ++i) chunk += line;
        for (int i = 0; i < 32; ++i) c.send(chunk);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (smtpd::MessageBuffer::MappedBytes() > before &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(smtpd::MessageBuffer::MappedBytes(), before) << tc.reply;
        EXPECT_LT(budget->Held(), 64 * 1024) << tc.reply;
        c.send(".\r\n");
        EXPECT_EQ(c.reply(), tc.reply);
        EXPECT_EQ(c.cmd("NOOP"), kOk);
    }
}

TEST(Data, HandlerRefusalTextAndRetry) {
    auto seen = std::make_shared<Seen>();
    auto s = baseServer();
    s.Handler = recordingHandler(seen, "554 5.7.1 Refused: 100%s sure %d");
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    runScript(c, {{"MAIL FROM:<a>", "250 2.1.0 Ok"},
                  {"RCPT TO:<b>", "250 2.1.5 Ok"},
                  {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"},
                  {"m\r\n.", "554 5.7.1 Refused: 100%s sure %d"},
                  {"RCPT TO:<c>", "250 2.1.5 Ok"},
                  {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"},
                  {"m\r\n.", "554 5.7.1 Refused: 100%s sure %d"}});
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->rcpts.size(), 2u);
    EXPECT_EQ(seen->rcpts[1], (std::vector<std::string>{"b", "c"}));
}

TEST(Auth, Exchanges) {
    auto seen = std::make_shared<Seen>();
    auto s = baseServer();
    s.AuthHandler = recordingAuth(seen);
    s.AuthMechs = {{"LOGIN", true}, {"PLAIN", true}, {"CRAM-MD5", true}, {"DIGEST-MD5", true}};
    TestServer srv(s);
    const std::string ok = "235 2.7.0 Authentication successful";
    const std::string bad = "535 5.7.8 Authentication credentials invalid";
    const std::string decode = "501 5.5.2 Syntax error (unable to decode)";
    const std::string parse = "501 5.5.2 Syntax error (unable to parse)";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string seenAuth;  // what AuthHandler got, if called
    };
    std::vector<Case> cases = {
        {"LOGIN with prompts",
         {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"dQ==", "334 UGFzc3dvcmQ6"}, {"cA==", ok}},
         "LOGIN|u|p|"},
        {"LOGIN initial response",
         {{"auth login dQ==", "334 UGFzc3dvcmQ6"}, {"eA==", bad}},
         "LOGIN|u|x|"},
        {"LOGIN undecodable", {{"AUTH LOGIN dQ", decode}}, ""},
        {"PLAIN prompt", {{"AUTH PLAIN", "334 "}, {"emlkAHUAcA==", ok}}, "PLAIN|u|p|"},
        {"plain lower case", {{"auth plain AHUAcA==", ok}}, "PLAIN|u|p|"},
        // Upper case and white space as the verb's own: dotless i, a no-break space.
        {"mechanism with dotless i", {{"AUTH PLA\u0131N AHUAcA==", ok}}, "PLAIN|u|p|"},
        {"no-break space before the response", {{"AUTH PLAIN \u00a0AHUAcA==", ok}}, "PLAIN|u|p|"},
        {"PLAIN equals sign", {{"AUTH PLAIN =", decode}}, ""},
        {"PLAIN unpadded", {{"AUTH PLAIN AHUAcA", decode}}, ""},
        {"PLAIN NUL in password", {{"AUTH PLAIN AHUAcAB4", parse}}, ""},
        {"handler error text",
         {{"AUTH PLAIN AGVycgBw", "454 4.7.0 Temporary 100% failure"}, {"AUTH PLAIN AHUAcA==", ok}},
         ""},
        {"CRAM-MD5 cancelled",
         {{"AUTH CRAM-MD5", ""}, {"*", "501 5.7.0 Authentication cancelled"}},
         ""},
        {"CRAM-MD5 one field", {{"AUTH CRAM-MD5", ""}, {"dXNlcg==", parse}}, ""},
        {"no mechanism", {{"AUTH", "501 5.5.4 Malformed AUTH input (argument required)"}}, ""},
        {"unknown mechanism",
         {{"AUTH DIGEST-MD5", "504 5.5.4 Unrecognized authentication type"}},
         ""},
        {"twice",
         {{"AUTH PLAIN AHUAcA==", ok},
          {"AUTH PLAIN AHUAcA==",
           "503 5.5.1 Bad sequence of commands (already authenticated for this session)"}},
         ""},
        {"during transaction",
         {{"MAIL FROM:<a>", "250 2.1.0 Ok"},
          {"AUTH PLAIN AHUAcA==",
           "503 5.5.1 Bad sequence of commands (AUTH not permitted during mail transaction)"},
          {"EHLO x", ""},
          {"AUTH PLAIN AHUAcA==", ok}},
         ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        {
            std::lock_guard lk(seen->mu);
            seen->auth.clear();
        }
        Client c(srv.port);
        c.line();
        for (const auto& st : tc.steps) {
            std::string r = c.cmd(st.send);
            if (st.expect.empty()) continue;  // a reply whose text varies
            EXPECT_EQ(r, st.expect) << st.send;
        }
        if (!tc.seenAuth.empty()) {
            std::lock_guard lk(seen->mu);
            ASSERT_EQ(seen->auth.size(), 1u);
            EXPECT_EQ(seen->auth[0], tc.seenAuth);
        }
    }

    // CRAM-MD5: the challenge form, and only the first two fields of the answer count.
    Client c(srv.port);
    c.line();
    std::string prompt = c.cmd("AUTH CRAM-MD5");
    ASSERT_EQ(prompt.substr(0, 4), "334 ");
    std::string b64 = prompt.substr(4);
    std::string challenge;
    {
        // Decoded with the openssl command to keep the test independent of our decoder.
        std::string cmd = "printf '%s' '" + b64 + "' | openssl base64 -d -A";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[256];
        size_t n = fread(buf, 1, sizeof buf, p);
        ::pclose(p);
        challenge.assign(buf, n);
    }
    EXPECT_TRUE(RE2::FullMatch(challenge, "<" + std::to_string(::getpid()) + R"(\.\d+@mx\.test>)"))
        << challenge;
    {
        std::lock_guard lk(seen->mu);
        seen->auth.clear();
    }
    EXPECT_EQ(c.cmd("dSBkaWdlc3QgbW9yZQ=="), bad);  // "u digest more"
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->auth.size(), 1u);
    EXPECT_EQ(seen->auth[0], "CRAM-MD5|u|digest|" + challenge);
}

TEST(Auth, SilentAfterPromptGetsTimeout) {
    auto s = baseServer();
    s.AuthHandler = recordingAuth(std::make_shared<Seen>());
    s.Timeout = std::chrono::milliseconds(200);
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    EXPECT_EQ(c.cmd("AUTH CRAM-MD5").substr(0, 4), "334 ");
    EXPECT_EQ(c.line(),
              "421 4.4.2 mx.test qtest ESMTP Service closing transmission channel after timeout "
              "exceeded");
    EXPECT_EQ(c.line(), "<closed>");
}

TEST(Ehlo, CapabilityLines) {
    auto auth = recordingAuth(std::make_shared<Seen>());
    struct Case {
        const char* name;
        bool tls, withAuth;
        std::map<std::string, bool> mechs;
        std::string want;
    };
    std::vector<Case> cases = {
        {"bare", false, false, {}, "250-mx.test greets \r\n250-SIZE 0\r\n250 ENHANCEDSTATUSCODES"},
        {"default mechanisms",
         true,
         true,
         {},
         "250-mx.test greets \r\n250-SIZE 0\r\n250-STARTTLS\r\n250-AUTH CRAM-MD5\r\n250 "
         "ENHANCEDSTATUSCODES"},
        {"application map",
         true,
         true,
         {{"LOGIN", true}, {"PLAIN", true}, {"CRAM-MD5", false}, {"X", true}},
         "250-mx.test greets \r\n250-SIZE 0\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250 "
         "ENHANCEDSTATUSCODES"},
        {"all off",
         false,
         true,
         {{"CRAM-MD5", false}},
         "250-mx.test greets \r\n250-SIZE 0\r\n250 ENHANCEDSTATUSCODES"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto s = baseServer();
        if (tc.tls) s.TLSConfig = serverTLS();
        if (tc.withAuth) s.AuthHandler = auth;
        s.AuthMechs = tc.mechs;
        TestServer srv(s);
        Client c(srv.port);
        c.line();
        EXPECT_EQ(c.cmd("EHLO"), tc.want);
        if (tc.name == std::string("all off")) {
            EXPECT_EQ(c.cmd("AUTH PLAIN AHUAcA=="), "504 5.5.4 Unrecognized authentication type");
        }
    }
    // Under TLS the base set holds all three; the name is echoed unchanged.
    auto s = baseServer();
    s.TLSConfig = serverTLS();
    s.AuthHandler = auth;
    s.MaxSize = 1234;
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    c.cmd("STARTTLS");
    ASSERT_FALSE(c.startTLS());
    EXPECT_EQ(c.cmd("EHLO 50% off"),
              "250-mx.test greets 50% off\r\n250-SIZE 1234\r\n250-AUTH CRAM-MD5 PLAIN LOGIN\r\n250 "
              "ENHANCEDSTATUSCODES");
}

TEST(StartTLS, UpgradeDropsPlaintextAndResetsSession) {
    auto seen = std::make_shared<Seen>();
    auto s = baseServer();
    s.TLSConfig = serverTLS();
    s.Handler = recordingHandler(seen);
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    c.cmd("EHLO before");
    c.cmd("MAIL FROM:<a>");
    // A command injected behind STARTTLS in plain text must never run.
    c.send("STARTTLS\r\nRSET\r\n");
    EXPECT_EQ(c.reply(), "220 2.0.0 Ready to start TLS");
    ASSERT_FALSE(c.startTLS());
    runScript(c, {{"NOOP", kOk},
                  {"RCPT TO:<b>", "503 5.5.1 Bad sequence of commands (MAIL required before RCPT)"},
                  {"STARTTLS", "503 5.5.1 Bad sequence of commands (TLS already in use)"},
                  {"STARTTLS x", "501 5.5.2 Syntax error (no parameters allowed)"},
                  {"MAIL FROM:<a>", "250 2.1.0 Ok"},
                  {"RCPT TO:<b>", "250 2.1.5 Ok"},
                  {"DATA", "354 Start mail input; end with <CR><LF>.<CR><LF>"},
                  {"m\r\n.", "250 2.0.0 Ok: queued"}});
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->messages.size(), 1u);
    EXPECT_TRUE(seen->messages[0].starts_with("Received: from  (")) << seen->messages[0];
}

TEST(StartTLS, FailedHandshakeContinuesInPlainText) {
    auto s = baseServer();
    s.TLSConfig = serverTLS();
    s.Timeout = std::chrono::milliseconds(300);
    TestServer srv(s);
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent client" : "garbage instead of a handshake");
        Client c(srv.port);
        c.line();
        c.cmd("HELO x");
        EXPECT_EQ(c.cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
        if (!silent) c.send("this is not TLS at all\r\n");
        EXPECT_EQ(c.reply(), "403 4.7.0 TLS handshake failed");
        EXPECT_EQ(c.cmd("NOOP"), kOk);
    }
}

// A record that fails TLS's own checks is a broken connection, like a reset: the session
// ends without a reply, where a client that merely stops sending is told 451.
TEST(StartTLS, ForgedRecordInsideTheDataEndsTheSessionWithoutAReply) {
    std::vector<std::string> wrote;
    std::mutex mu;
    auto s = baseServer();
    s.TLSConfig = serverTLS();
    s.LogWrite = [&](std::string_view, std::string_view, std::string_view text) {
        std::lock_guard lk(mu);
        wrote.emplace_back(text);
    };
    smtpd::Debug = true;
    {
        TestServer srv(s);
        Client c(srv.port);
        c.line();
        c.cmd("STARTTLS");
        ASSERT_FALSE(c.startTLS());
        c.cmd("MAIL FROM:<a>");
        c.cmd("RCPT TO:<b>");
        EXPECT_EQ(c.cmd("DATA"), "354 Start mail input; end with <CR><LF>.<CR><LF>");
        // An application-data record whose contents cannot decrypt, sent past the TLS layer.
        const std::string forged = std::string("\x17\x03\x03\x00\x20") + std::string(32, 'x');
        asio::write(c.socket(), asio::buffer(forged));
        EXPECT_EQ(c.line(), "<closed>");
    }
    smtpd::Debug = false;
    std::lock_guard lk(mu);
    ASSERT_FALSE(wrote.empty());
    EXPECT_EQ(wrote.back(), "354 Start mail input; end with <CR><LF>.<CR><LF>");
}

// The handshake has to finish within the deadline of the STARTTLS line's read: a client
// idle for most of Timeout cannot buy a fresh Timeout by sending STARTTLS and then
// nothing.
TEST(StartTLS, HandshakeEndsWithTheLinesDeadline) {
    auto s = baseServer();
    s.TLSConfig = serverTLS();
    s.Timeout = 4s;
    TestServer srv(s);
    Client c(srv.port);
    c.line();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(c.cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
    // Due about 1 s from here; a fresh Timeout would bring it only after 4 s.
    EXPECT_EQ(c.line(2500ms), "403 4.7.0 TLS handshake failed");
}

// A write cut off at its deadline may leave half a reply (or half a TLS record, with
// the stream's write side locked) on the wire; a later write must fail at once rather
// than wait for its own deadline (a client that floods commands and stops reading
// would otherwise pin its session for a Timeout per buffered command, long after it
// has gone).
TEST(Hostile, WriteCutOffAtItsDeadlineFailsLaterWritesAtOnce) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        asio::io_context io;
        tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
        Client c(nullptr);
        c.socket().set_option(asio::socket_base::receive_buffer_size(4096));
        c.connect(acc.local_endpoint().port());
        smtpd::Transport conn(acc.accept());
        conn.socket().set_option(asio::socket_base::send_buffer_size(4096));
        auto ctx = serverTLS();
        asio::error_code handshake, first, second;
        std::chrono::steady_clock::duration secondTook{};
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                const auto now = std::chrono::steady_clock::now;
                if (tls) handshake = co_await conn.handshake(*ctx, now() + 10s, false);
                if (handshake) co_return;
                const std::string big(4 << 20, 'x');
                first = co_await conn.writeAll(asio::buffer(big), now() + 300ms);
                const auto t0 = now();
                second = co_await conn.writeAll(asio::buffer(std::string("250 2.0.0 Ok\r\n")),
                                                now() + 20s);
                secondTook = now() - t0;
                co_await conn.close(now());
            },
            asio::detached);
        std::thread server([&] { io.run(); });
        if (tls) {
            EXPECT_FALSE(c.startTLS());  // and then never reads
        }
        server.join();
        ASSERT_FALSE(handshake) << handshake.message();
        EXPECT_EQ(first, asio::error::timed_out);
        EXPECT_EQ(second, first);
        EXPECT_LT(secondTook, 5s);
    }
}

TEST(StartTLS, TLSListener) {
    auto s = baseServer();
    s.TLSConfig = serverTLS();
    s.TLSListener = true;
    s.TLSRequired = true;
    s.Timeout = std::chrono::milliseconds(300);
    TestServer srv(s);
    {
        Client c(srv.port, true);
        EXPECT_EQ(c.line(), kGreeting);
        runScript(c,
                  {{"STARTTLS", "503 5.5.1 Bad sequence of commands (TLS already in use)"},
                   {"MAIL FROM:<a>", "250 2.1.0 Ok"},
                   {"QUIT", "221 2.0.0 mx.test qtest ESMTP Service closing transmission channel"}});
        // The closure alert goes out even when Timeout is under a second.
        EXPECT_EQ(c.line(), "<closed>");
        EXPECT_EQ(c.end(), asio::error::eof) << c.end().message();
    }
    // A client that never starts its handshake is dropped at the deadline.
    Client idle(srv.port);
    EXPECT_EQ(idle.line(), "<closed>");
}

TEST(Hostile, SessionLimits) {
    for (bool perIP : {false, true}) {
        SCOPED_TRACE(perIP ? "per IP" : "in all");
        auto s = baseServer();
        (perIP ? s.MaxSessionsPerIP : s.MaxSessions) = 2;
        // Refusals are reported and traced like any reply.
        auto mu = std::make_shared<std::mutex>();
        auto told = std::make_shared<std::vector<std::string>>();
        s.SessionRefused = [mu, told](std::string_view remote) {
            std::lock_guard lk(*mu);
            told->emplace_back(remote);
        };
        s.LogWrite = [mu, told](std::string_view ip, std::string_view dir, std::string_view text) {
            std::lock_guard lk(*mu);
            if (text.starts_with("421")) told->push_back(fmt::format("{} {} {}", ip, dir, text));
        };
        smtpd::Debug = true;
        TestServer srv(s);
        auto a = std::make_unique<Client>(srv.port);
        Client b(srv.port);
        EXPECT_EQ(a->line(), kGreeting);
        EXPECT_EQ(b.line(), kGreeting);
        Client over(srv.port);
        EXPECT_EQ(over.line(), "421 4.7.0 mx.test Too many connections, try again later");
        EXPECT_EQ(over.line(), "<closed>");
        smtpd::Debug = false;
        {
            std::lock_guard lk(*mu);
            ASSERT_EQ(told->size(), 2u);
            EXPECT_EQ((*told)[0],
                      fmt::format("127.0.0.1:{}", over.socket().local_endpoint().port()));
            EXPECT_EQ((*told)[1],
                      "127.0.0.1 WROTE 421 4.7.0 mx.test Too many connections, try "
                      "again later");
        }
        a->cmd("QUIT");
        EXPECT_EQ(a->line(), "<closed>");
        a.reset();
        // The place is given back as the session ends; poll until it is.
        bool greeted = false;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!greeted && std::chrono::steady_clock::now() < until) {
            Client again(srv.port);
            greeted = again.line() == kGreeting;
        }
        EXPECT_TRUE(greeted);
    }
}

// Sessions spread over the event loops only when the first one is busier: a client
// that sends one message after another stays on the accepting thread (no hand-off
// wake-up per connection), while sessions held at once go to both loops.
TEST(Server, SessionsMoveToAnotherLoopOnlyUnderLoad) {
    std::mutex mu;
    std::vector<std::thread::id> opened;
    // The accepting loop goes first: its pending accept refers to the other loop.
    asio::io_context second(1), first(1);
    auto s = baseServer();
    s.Addr = "127.0.0.1:0";
    s.OnSessionOpen = [&] {
        std::lock_guard lk(mu);
        opened.push_back(std::this_thread::get_id());
    };
    auto acc = s.Listen(first.get_executor());
    ASSERT_TRUE(acc);
    const auto port = acc->local_endpoint().port();
    asio::co_spawn(first, s.Serve(std::move(*acc), {first.get_executor(), second.get_executor()}),
                   asio::detached);
    auto keepSecond = asio::make_work_guard(second);
    std::thread t1([&] { first.run(); }), t2([&] { second.run(); });
    auto countOn = [&](std::thread::id id) {
        std::lock_guard lk(mu);
        return std::count(opened.begin(), opened.end(), id);
    };

    for (int i = 0; i < 5; ++i) {
        Client c(port);
        EXPECT_EQ(c.line(), kGreeting);
        EXPECT_EQ(c.cmd("QUIT"),
                  "221 2.0.0 mx.test qtest ESMTP Service closing transmission channel");
        EXPECT_EQ(c.line(), "<closed>");
    }
    EXPECT_EQ(countOn(t1.get_id()), 5);

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(held.back()->line(), kGreeting);
    }
    EXPECT_GE(countOn(t1.get_id()), 5 + 3);
    EXPECT_GE(countOn(t2.get_id()), 2);
    EXPECT_EQ(countOn(t1.get_id()) + countOn(t2.get_id()), 11);

    held.clear();
    first.stop();
    second.stop();
    t1.join();
    t2.join();
}

// Behind a trusted balancer the per-address bound counts the clients its PROXY
// headers name, not the balancer: three different clients all get in, a third
// session of one client is refused, and its place comes back when one ends.
TEST(Hostile, PerAddressBoundAppliesToTheClientsBehindABalancer) {
    auto s = baseServer();
    s.MaxSessionsPerIP = 2;
    s.ProxyTrusted = [](const asio::ip::address& a) { return a.is_loopback(); };
    TestServer srv(s);
    auto open = [&](const char* client) {
        auto c = std::make_unique<Client>(srv.port);
        c->send(fmt::format("PROXY TCP4 {} 127.0.0.1 4000 25\r\n", client));
        return c;
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const char* client : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.9", "192.0.2.9"}) {
        clients.push_back(open(client));
        EXPECT_EQ(clients.back()->line(), kGreeting) << client;
    }
    auto third = open("192.0.2.9");
    EXPECT_EQ(third->line(), "421 4.7.0 mx.test Too many connections, try again later");
    EXPECT_EQ(third->line(), "<closed>");
    // The balancer's own sessions are not counted under its address: a client that a
    // header names with that address is still let in.
    clients.push_back(open("127.0.0.1"));
    EXPECT_EQ(clients.back()->line(), kGreeting);
    std::swap(clients.back(), clients[clients.size() - 2]);
    clients.back()->cmd("QUIT");
    EXPECT_EQ(clients.back()->line(), "<closed>");
    clients.pop_back();
    bool greeted = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!greeted && std::chrono::steady_clock::now() < until)
        greeted = open("192.0.2.9")->line() == kGreeting;
    EXPECT_TRUE(greeted);
}

// Addresses the server is told to spare are left out of the per-address bound, whether
// they connect directly or are named by a balancer's PROXY header; the bound in all
// still holds.
TEST(Hostile, PerAddressBoundSparesExemptAddresses) {
    {
        auto s = baseServer();
        s.MaxSessionsPerIP = 2;
        s.MaxSessions = 4;
        s.PerIPExempt = [](const asio::ip::address& a) { return a.is_loopback(); };
        TestServer srv(s);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<Client>(srv.port));
            EXPECT_EQ(held.back()->line(), kGreeting) << i;
        }
        Client over(srv.port);
        EXPECT_EQ(over.line(), "421 4.7.0 mx.test Too many connections, try again later");
    }
    auto s = baseServer();
    s.MaxSessionsPerIP = 2;
    s.ProxyTrusted = [](const asio::ip::address& a) { return a.is_loopback(); };
    s.PerIPExempt = [](const asio::ip::address& a) { return a.to_string() == "192.0.2.50"; };
    TestServer srv(s);
    auto open = [&](const char* client) {
        auto c = std::make_unique<Client>(srv.port);
        c->send(fmt::format("PROXY TCP4 {} 127.0.0.1 4000 25\r\n", client));
        return c;
    };
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(open("192.0.2.50"));
        EXPECT_EQ(held.back()->line(), kGreeting) << i;
    }
    for (int i = 0; i < 2; ++i) {
        held.push_back(open("192.0.2.9"));
        EXPECT_EQ(held.back()->line(), kGreeting) << i;
    }
    EXPECT_EQ(open("192.0.2.9")->line(), "421 4.7.0 mx.test Too many connections, try again later");
}

TEST(Hostile, AcceptWaitsOutDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type checks open a pipe of their own, which fails while the process has
    // no descriptor left, and then report a false error; run this in a plain build.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    TestServer srv(baseServer());
    {
        Client warm(srv.port);  // starts the resolver's thread while descriptors are plenty
        EXPECT_EQ(warm.line(), kGreeting);
    }
    Client first(nullptr), second(nullptr);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for exactly one more descriptor: the server can accept one session only.
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    first.connect(srv.port);
    second.connect(srv.port);
    EXPECT_EQ(first.line(), kGreeting);
    // The accept loop must neither end nor give up: once the first session is gone,
    // the second connection is served.
    first.cmd("QUIT");
    EXPECT_EQ(first.line(), "<closed>");
    EXPECT_EQ(second.line(), kGreeting);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(second.cmd("NOOP"), kOk);
}

TEST(Hostile, ManyIdleConnectionsEndAtTheDeadline) {
    auto s = baseServer();
    s.Timeout = std::chrono::milliseconds(500);
    TestServer srv(s);
    constexpr int kConns = 1000;
    asio::io_context io;
    std::vector<tcp::socket> socks;
    for (int i = 0; i < kConns; ++i) {
        socks.emplace_back(io);
        socks.back().connect({asio::ip::make_address("127.0.0.1"), srv.port});
    }
    // Every connection gets its greeting and the time-out reply, then the end of the stream.
    std::vector<std::string> bufs(kConns);
    int ended = 0;
    std::function<void(int)> readMore = [&](int i) {
        socks[i].async_read_some(asio::buffer(bufs[i].data() + bufs[i].size() - 512, 512),
                                 [&, i](asio::error_code ec, std::size_t n) {
                                     bufs[i].resize(bufs[i].size() - 512 + n);
                                     if (ec) {
                                         ++ended;
                                         return;
                                     }
                                     bufs[i].resize(bufs[i].size() + 512);
                                     readMore(i);
                                 });
    };
    for (int i = 0; i < kConns; ++i) {
        bufs[i].resize(512);
        readMore(i);
    }
    io.run_for(60s);
    EXPECT_EQ(ended, kConns);
    int timedOut = 0;
    for (auto& b : bufs)
        if (b.find("421 4.4.2 mx.test qtest") != std::string::npos) ++timedOut;
    EXPECT_EQ(timedOut, kConns);
}

// A reverse name from the host table is given as written there; only a name the
// resolver found in DNS gets back the final dot the C resolver strips.
TEST(Server, HostTableTellsWhereAReverseNameCameFrom) {
    auto path =
        std::filesystem::temp_directory_path() / ("hosts-test-" + std::to_string(::getpid()));
    std::ofstream(path) << "# comment 192.0.2.9 nine\n"
                           "127.0.0.1\tlocalhost\n"
                           "192.0.2.7 seven # 192.0.2.8 eight\n"
                           "192.0.2.10\n"
                           "not-an-address name\n"
                           "2001:db8::1 six\n"
                           "::ffff:198.51.100.1 mapped\n";
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},    {"192.0.2.7", true},    {"192.0.2.8", false},
        {"192.0.2.9", false},   {"192.0.2.10", false},  {"2001:db8::1", true},
        {"2001:db8::2", false}, {"198.51.100.1", true},
    };
    for (const auto& [ip, listed] : cases)
        EXPECT_EQ(quillpost::smtpd::InHostsTable(asio::ip::make_address(ip), path.string()), listed)
            << ip;
    EXPECT_FALSE(quillpost::smtpd::InHostsTable(asio::ip::make_address("127.0.0.1"),
                                                (path.string() + ".missing")));
    std::filesystem::remove(path);
}

// A stand-in resolver that takes a while and counts its calls.
std::atomic<int> slowLookups{0};
std::string slowLookup(const asio::ip::address&) {
    ++slowLookups;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return "host.test.";
}

// Starts one ReverseLookup per address on io; the answers land in `names`.
void lookUp(asio::io_context& io, const std::vector<std::string>& addrs,
            std::chrono::milliseconds limit, std::vector<std::string>& names) {
    names.assign(addrs.size(), "unset");
    for (std::size_t i = 0; i < addrs.size(); ++i)
        asio::co_spawn(
            io,
            [&names, i, a = asio::ip::make_address(addrs[i]), limit]() -> asio::awaitable<void> {
                names[i] = co_await quillpost::smtpd::ReverseLookup(a, limit);
            },
            asio::detached);
}

// Sessions from an address that is being looked up share that lookup, and lookups that
// nobody waits for any more are dropped unrun: a burst of connections from many
// addresses against a slow resolver must not keep later clients waiting behind it.
TEST(ReverseLookup, SharesLookupsAndDropsAbandonedOnes) {
    quillpost::smtpd::SetLookupForTesting(slowLookup);
    {
        asio::io_context io;
        std::vector<std::string> names;
        lookUp(io, std::vector<std::string>(20, "192.0.2.201"), std::chrono::seconds(30), names);
        io.run();
        EXPECT_EQ(slowLookups.load(), 1);
        EXPECT_EQ(names, std::vector<std::string>(20, "host.test."));
    }
    {
        slowLookups = 0;
        asio::io_context io;
        std::vector<std::string> addrs, names;
        for (int i = 1; i <= 80; ++i) addrs.push_back("198.51.100." + std::to_string(i));
        lookUp(io, addrs, std::chrono::milliseconds(20), names);
        io.run();  // every session gives up after 20 ms
        EXPECT_EQ(names, std::vector<std::string>(80, ""));
        // A new client's lookup waits only for those already running (one round of the
        // pool), not for the 70-odd that were queued behind them.
        std::vector<std::string> fresh;
        asio::io_context io2;
        lookUp(io2, {"203.0.113.9"}, std::chrono::seconds(30), fresh);
        io2.run();
        EXPECT_EQ(fresh, std::vector<std::string>{"host.test."});
        EXPECT_LE(slowLookups.load(), 9);
    }
    quillpost::smtpd::SetLookupForTesting(nullptr);
}

// A listen address is taken as written or refused: the resolver alone would cut 99999
// down to 16 bits or read "+25" as 25, and the server would start on a port nobody chose.
TEST(Server, ListenAddressIsRefusedRatherThanGuessed) {
    asio::io_context io;
    const std::pair<std::string, std::string> bad[] = {
        {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port \"99999\""},
        {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
        {"127.0.0.1:+2525", "listen tcp 127.0.0.1:+2525: invalid port \"+2525\""},
        {"127.0.0.1: 2525", "listen tcp 127.0.0.1: 2525: invalid port \" 2525\""},
        {"127.0.0.1:25x", "listen tcp 127.0.0.1:25x: invalid port \"25x\""},
        {"::1:2525", "listen tcp ::1:2525: too many colons in address"},
        {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
        {"127.0.0.1:", "listen tcp 127.0.0.1:: missing port in address"},
        {"[::1]", "listen tcp [::1]: missing port in address"},
        // The resolver would read the host only up to the NUL and listen there.
        {std::string("127.0.0.1\0x:2525", 16),
         std::string("listen tcp 127.0.0.1\0x:2525: lookup 127.0.0.1\0x: no such host", 61)},
    };
    for (const auto& [addr, text] : bad) {
        auto r = quillpost::smtpd::ListenTCP(io.get_executor(), addr);
        ASSERT_FALSE(r) << addr;
        EXPECT_EQ(r.error().text, text);
    }
    auto ok = quillpost::smtpd::ListenTCP(io.get_executor(), "127.0.0.1:00");
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_NE(ok->local_endpoint().port(), 0);
    // A failure of the system names its step, in the system's words.
    const std::string taken = fmt::format("127.0.0.1:{}", ok->local_endpoint().port());
    const std::pair<std::string, std::string> refused[] = {
        {taken, "listen tcp " + taken + ": bind: address already in use"},
        {"192.0.2.1:2525", "listen tcp 192.0.2.1:2525: bind: cannot assign requested address"},
        {"127.0.0.1:nosuchservice",
         "listen tcp 127.0.0.1:nosuchservice: lookup port nosuchservice: service not found"},
    };
    for (const auto& [addr, text] : refused) {
        auto r = quillpost::smtpd::ListenTCP(io.get_executor(), addr);
        ASSERT_FALSE(r) << addr;
        EXPECT_EQ(r.error().text, text);
    }
}

}  // namespace
}  // namespace qtest
