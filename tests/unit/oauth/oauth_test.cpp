// The OAuth 2.0 pieces without a network: the mechanisms' exact bytes, the settings'
// checks, and the token source against a scripted token endpoint.
#include "smtp/oauth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "smtp/smtp.h"

namespace quillpost::smtp {
namespace {

namespace fs = std::filesystem;

// ---- mechanisms ----

TEST(OAuthMechanisms, InitialResponsesAndRefusals) {
    // An encrypted connection to exactly the host both mechanisms were built for, so Start passes
    // both refusal checks and only the encoding of the initial response is under test.
    ServerDescription tls{"smtp.example.net", true, {}};
    // The dummy is what a mechanism must answer to the server's JSON error challenge: XOAUTH2
    // answers empty and OAUTHBEARER answers a single 0x01. In the OAUTHBEARER user name, ',' is
    // written as "=2C" and '=' as "=3D", so "a,b=c" becomes "a=2Cb=3Dc".
    struct Case {
        std::unique_ptr<AuthMechanism> mech;
        std::string name, initial, dummy;
    } cases[] = {
        {XOAuth2Auth("me@example.net", "tok", "smtp.example.net"), "XOAUTH2",
         "user=me@example.net\x01"
         "auth=Bearer tok\x01\x01",
         ""},
        {OAuthBearerAuth("a,b=c@example.net", "tok", "smtp.example.net", 587), "OAUTHBEARER",
         "n,a=a=2Cb=3Dc@example.net,\x01host=smtp.example.net\x01port=587\x01"
         "auth=Bearer tok\x01\x01",
         "\x01"},
    };
    // Every case runs the same three steps on its own mechanism object: Start, one error
    // challenge, then a second challenge.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start returns the mechanism name and the initial response sent with the AUTH command, or
        // an error whose text is printed on failure.
        auto s = c.mech->Start(tls);
        ASSERT_TRUE(s) << s.error().text;
        EXPECT_EQ(s->Name, c.name);
        EXPECT_EQ(s->Initial, c.initial);
        // The server's error report is answered with the dummy response, once.
        auto n = c.mech->Next("{\"status\":\"401\"}", true);
        // The second argument true marks a server challenge; the first one after Start is the
        // error report and must be accepted.
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, c.dummy);
        // A second challenge after the dummy is refused, so a server that keeps challenging cannot
        // hold the exchange open.
        EXPECT_FALSE(c.mech->Next("again", true));
    }
    // As for passwords: no token over an unencrypted connection except to localhost,
    // and only to the configured host.
    auto seen = std::make_shared<OAuthExchange>();
    // The shared OAuthExchange is the mechanism's record of whether the token left and what the
    // server reported, readable after the mechanism is done.
    auto m = XOAuth2Auth("u", "tok", "smtp.example.net", seen);
    // Unencrypted to a host that is not localhost: refused with this exact text.
    EXPECT_EQ(m->Start({"smtp.example.net", false, {}}).error().text, "unencrypted connection");
    // Encryption alone is not enough: the server's name must match the host the mechanism was
    // built for.
    EXPECT_EQ(m->Start({"other.example.net", true, {}}).error().text, "wrong host name");
    // Both refusals happened before anything was sent, so the exchange record still says the token
    // never left.
    EXPECT_FALSE(seen->sent);
    // The exception for localhost: the same name in the clear is accepted, here for OAUTHBEARER on
    // port 25.
    EXPECT_TRUE(OAuthBearerAuth("u", "t", "localhost", 25)->Start({"localhost", false, {}}));
}

TEST(OAuthMechanisms, ServerErrorIsKeptPrintable) {
    auto seen = std::make_shared<OAuthExchange>();
    // Host "h" is used on both sides so Start succeeds over TLS and the test can reach the error
    // challenge.
    auto m = XOAuth2Auth("u", "tok", "h", seen);
    ASSERT_TRUE(m->Start({"h", true, {}}));
    // The server's error JSON carries a newline between its two members.
    ASSERT_TRUE(m->Next("{\"status\":\"400\",\n\"schemes\":\"Bearer\"}", true));
    // sent becomes true once Start has produced the token-bearing initial response and the
    // challenge was answered.
    EXPECT_TRUE(seen->sent);
    // The newline in the stored error becomes a space: ",\n\"schemes\"" turns into ",
    // \"schemes\"", so the text stays on one log line.
    EXPECT_EQ(seen->serverError, "{\"status\":\"400\", \"schemes\":\"Bearer\"}");
}

// ---- settings ----

class TempDir : public ::testing::Test {
  protected:
    // The directory name joins the process id and the test name, so tests and concurrent runs get
    // separate directories.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("oauth_test." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Anything left from an earlier run with the same name is removed before the directory is
        // made afresh.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Removes every file a test made, including the targets behind symbolic links inside the
    // directory.
    void TearDown() override { fs::remove_all(dir_); }
    // Writes a file under the test directory and sets its mode exactly, returning its path for the
    // config fields.
    std::string file(const std::string& name, const std::string& text, mode_t mode) {
        std::string p = (dir_ / name).string();
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // runs.
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // Set anew in each SetUp; the tests build their file paths from it.
    fs::path dir_;
};

using OAuthSettings = TempDir;

TEST_F(OAuthSettings, SecretFilesAndChecks) {
    OAuth2Config good;
    good.TokenURL = "https://login.example.net/token";
    good.ClientID = "id";
    // Leading spaces and a trailing newline around the secret: the loaded value is expected to be
    // trimmed to "s3cret".
    good.ClientSecretFile = file("secret", "  s3cret\n", 0600);
    // Mode 0400 (read-only for the owner) passes the permission check just as 0600 does.
    good.RefreshTokenFile = file("refresh", "r1\n", 0400);
    // LoadOAuth2Secrets fills ClientSecret and RefreshToken from the configured files, checking
    // each file's mode first.
    ASSERT_TRUE(LoadOAuth2Secrets(good));
    EXPECT_EQ(good.ClientSecret, "s3cret");
    EXPECT_EQ(good.RefreshToken, "r1");

    // Three bad files: mode 0644, mode 0640, and one holding only a newline, which counts as empty
    // once trimmed.
    std::string open = file("open", "x", 0644), group = file("group", "x", 0640),
                empty = file("empty", "\n", 0600);
    // Each case changes one thing in an otherwise valid config through a captureless lambda, which
    // converts to the plain function pointer, and gives the start of the expected error.
    struct Case {
        const char* what;
        void (*edit)(OAuth2Config&, const std::string&);
        std::string arg, want;
    } cases[] = {
        {"world readable", [](OAuth2Config& c, const std::string& a) { c.RefreshTokenFile = a; },
         open,
         "oauth2.refresh_token_file: " + open + " is readable by group or others (mode 0644)"},
        {"group readable",
         [](OAuth2Config& c, const std::string& a) {
             // The inline secret is cleared so the group-readable file is the only source of the
             // client secret.
             c.ClientSecret.clear();
             c.ClientSecretFile = a;
         },
         group,
         "oauth2.client_secret_file: " + group + " is readable by group or others (mode 0640)"},
        {"empty", [](OAuth2Config& c, const std::string& a) { c.RefreshTokenFile = a; }, empty,
         "oauth2.refresh_token_file: " + empty + " is empty"},
        {"missing", [](OAuth2Config& c, const std::string& a) { c.RefreshTokenFile = a; },
         (dir_ / "nope").string(), "oauth2.refresh_token_file: open " + (dir_ / "nope").string()},
        {"missing ca file", [](OAuth2Config& c, const std::string& a) { c.CAFile = a; },
         (dir_ / "ca.pem").string(), "oauth2.ca_file: open " + (dir_ / "ca.pem").string()},
        {"no url", [](OAuth2Config& c, const std::string&) { c.TokenURL.clear(); }, "",
         "oauth2.token_url is required"},
        // The password in the URL is not repeated in the message.
        {"plain http",
         [](OAuth2Config& c, const std::string&) { c.TokenURL = "http://user:pw@x/t"; }, "",
         "oauth2.token_url: \"http://x/t\" is no https:// URL"},
        {"ca file that holds no certificate",
         [](OAuth2Config& c, const std::string& a) { c.CAFile = a; }, open,
         "oauth2.ca_file: " + open + " holds no PEM certificate"},
        {"no client id", [](OAuth2Config& c, const std::string&) { c.ClientID.clear(); }, "",
         "oauth2.client_id is required"},
        {"both", [](OAuth2Config& c, const std::string&) { c.RefreshToken = "r"; }, "",
         "oauth2: refresh_token and refresh_token_file are both set"},
        {"credentials without scope",
         [](OAuth2Config& c, const std::string&) { c.RefreshTokenFile.clear(); }, "",
         "oauth2: without a refresh token, scope is required"},
    };
    // The cases also pin rules not shown by files: no https URL, a CA file without a PEM
    // certificate, a missing client id, both refresh token and refresh token file set, and neither
    // a refresh token nor a scope.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh config per case: valid URL, client id, inline secret and the refresh token file
        // already shown to load, so only the edit can make it fail.
        OAuth2Config cfg;
        cfg.TokenURL = "https://login.example.net/token";
        cfg.ClientID = "id";
        cfg.ClientSecret = "s";
        cfg.RefreshTokenFile = good.RefreshTokenFile;
        // Applies the case's change, with the case's path or an empty string as argument.
        c.edit(cfg, c.arg);
        auto st = LoadOAuth2Secrets(cfg);
        // Every case must be refused; none may be loaded.
        ASSERT_FALSE(st);
        // Only the first want.size() characters are compared, so whatever follows the expected
        // text is not checked; the full message is printed when they differ.
        EXPECT_EQ(st.error().text.substr(0, c.want.size()), c.want) << st.error().text;
    }
}

// ---- token source ----

template <class T>
T runOne(asio::io_context& ctx, asio::awaitable<T> a) {
    // Filled by the completion handler once the coroutine has finished.
    std::optional<T> out;
    // An exception in the coroutine is rethrown from the handler, out of ctx.run(), rather than
    // leaving out empty.
    asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    // A context whose run() has returned stays stopped until restart(), so without this every call
    // after the first would return at once.
    ctx.restart();
    // Returns only when no work is left, so the coroutine has completed and out holds its result.
    ctx.run();
    return std::move(*out);
}

// A scripted token endpoint: answers from a queue (the last answer repeats) and records
// every form it was sent.
struct FakeEndpoint {
    // Guards answers and forms, since the token source may post from more than one thread.
    std::mutex mu;
    // A queue of scripted answers; a failure Result stands for a transport error.
    std::vector<Result<HTTPResponse>> answers;
    std::vector<std::string> forms;
    // Optional hook run before each answer, outside the lock, so it may block without holding mu.
    std::function<void()> beforeAnswer;

    // The returned callable ignores its first and third arguments and keeps only the form body.
    HTTPPost post() {
        return [this](const std::string&, const std::string& form, const std::string&) {
            // Called before the lock is taken, so a blocking hook does not stop other posts from
            // recording their forms.
            if (beforeAnswer) beforeAnswer();
            std::lock_guard lock(mu);
            forms.push_back(form);
            // The front answer is copied; it is removed only while others remain. With {a1, a2}
            // the first post gets a1, the queue becomes {a2}, and every later post gets a2.
            auto r = answers.front();
            if (answers.size() > 1) answers.erase(answers.begin());
            return r;
        };
    }
};

// A 200 answer with the given JSON body.
Result<HTTPResponse> ok(std::string body) {
    return HTTPResponse{200, std::move(body)};
}

// The client id holds a space and the secret holds '&' and '=', so the form encoding shows: "the
// id" becomes "the%20id" and "s&=cret" becomes "s%26%3Dcret".
OAuth2Config refreshConfig(std::string refreshToken = "r1") {
    OAuth2Config c;
    c.TokenURL = "https://login.example.net/token";
    c.ClientID = "the id";
    c.ClientSecret = "s&=cret";
    c.RefreshToken = std::move(refreshToken);
    return c;
}

TEST(TokenSource, CachesUntilShortlyBeforeExpiry) {
    FakeEndpoint ep;
    // The second answer gives expires_in as the string "3600", which must still parse as a
    // lifetime.
    ep.answers = {ok(R"({"access_token":"a1","expires_in":30,"scope":"mail"})"),
                  ok(R"({"access_token":"a2","expires_in":"3600","token_type":"Bearer"})")};
    // The endpoint is the fake's post function; no network is used.
    TokenSource src(refreshConfig(), nullptr, ep.post());
    asio::io_context ctx;
    // 30 seconds is inside the refresh margin: used once, then replaced.
    auto t1 = runOne(ctx, src.Get());
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->AccessToken, "a1");
    EXPECT_EQ(t1->Scope, "mail");
    // The lifetime from expires_in is reported as a duration.
    EXPECT_EQ(t1->ExpiresIn, std::chrono::seconds(30));
    // a1 is inside the refresh margin, so this Get fetches again and gets a2.
    auto t2 = runOne(ctx, src.Get());
    // a2 has an hour left, so this Get is served from the cache without a fetch.
    auto t3 = runOne(ctx, src.Get());
    ASSERT_TRUE(t2 && t3);
    EXPECT_EQ(t2->AccessToken, "a2");
    EXPECT_EQ(t3->AccessToken, "a2");
    // fetches() counts posts to the endpoint: two for three Gets.
    EXPECT_EQ(src.fetches(), 2);
    // The refresh form's field order is grant_type, refresh_token, client_id, client_secret, each
    // value percent-encoded.
    EXPECT_EQ(
        ep.forms[0],
        "grant_type=refresh_token&refresh_token=r1&client_id=the%20id&client_secret=s%26%3Dcret");

    // A refused token is dropped; a stale name for it changes nothing.
    src.Invalidate("a1");
    // Invalidating a1 while a2 is cached leaves a2 in place: still two fetches.
    EXPECT_EQ(runOne(ctx, src.Get())->AccessToken, "a2");
    EXPECT_EQ(src.fetches(), 2);
    // Invalidating the cached token forces the next Get to fetch; the fake repeats its last
    // answer, so the token is a2 again and fetches() becomes 3.
    src.Invalidate("a2");
    EXPECT_EQ(runOne(ctx, src.Get())->AccessToken, "a2");
    EXPECT_EQ(src.fetches(), 3);
}

TEST(TokenSource, FailedEarlyRefreshKeepsTheLiveToken) {
    FakeEndpoint ep;
    // The first token lives 30 seconds, inside the refresh margin; every later post gets a 503.
    ep.answers = {ok(R"({"access_token":"a1","expires_in":30})"),
                  HTTPResponse{503, R"({"error":"temporarily_unavailable"})"}};
    TokenSource src(refreshConfig(), nullptr, ep.post());
    asio::io_context ctx;
    // The first Get caches a1.
    ASSERT_TRUE(runOne(ctx, src.Get()));
    // Due for refresh but not expired: the failure does not stop deliveries yet.
    auto t = runOne(ctx, src.Get());
    // The refresh fails, but a1 has not expired, so Get still succeeds with it.
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ(t->AccessToken, "a1");
    // The failed refresh counts as a fetch.
    EXPECT_EQ(src.fetches(), 2);
    // Once refused by the upstream, it is no longer offered.
    src.Invalidate("a1");
    auto e = runOne(ctx, src.Get());
    ASSERT_FALSE(e);
    // The error joins the HTTP status and the JSON error field after "oauth2 token: ".
    EXPECT_EQ(e.error().text, "oauth2 token: 503 temporarily_unavailable");
}

TEST(TokenSource, ClientCredentialsGrant) {
    FakeEndpoint ep;
    ep.answers = {ok(R"({"access_token":"a","expires_in":3599})")};
    OAuth2Config c = refreshConfig();
    // With no refresh token and a scope set, the client credentials grant is used.
    c.RefreshToken.clear();
    c.Scope = "https://outlook.office365.com/.default";
    TokenSource src(c, nullptr, ep.post());
    asio::io_context ctx;
    ASSERT_TRUE(runOne(ctx, src.Get()));
    // This form has no refresh_token field and puts the scope last; its ':' and '/' are
    // percent-encoded as %3A and %2F.
    EXPECT_EQ(ep.forms[0],
              "grant_type=client_credentials&client_id=the%20id&client_secret=s%26%3Dcret&"
              "scope=https%3A%2F%2Foutlook.office365.com%2F.default");
}

TEST(TokenSource, EndpointErrors) {
    // The messages follow "oauth2 token: <status> <error> <description>". A non-JSON body gives
    // the status alone. Each CR and LF in the description becomes a space, so "line\r\nforged"
    // turns into "line  forged", with two spaces. A transport failure is passed on unchanged.
    struct Case {
        Result<HTTPResponse> answer;
        std::string want;
    } cases[] = {
        {HTTPResponse{
             400,
             R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"},
         "oauth2 token: 400 invalid_grant Token has been expired or revoked."},
        {HTTPResponse{401, R"({"error":"invalid_client"})"}, "oauth2 token: 401 invalid_client"},
        {HTTPResponse{502, "<html>bad gateway</html>"}, "oauth2 token: 502"},
        {HTTPResponse{200, R"({"token_type":"Bearer"})"},
         "oauth2 token: 200 no access_token in the answer"},
        {HTTPResponse{400, "{\"error\":\"x\",\"error_description\":\"line\\r\\nforged\"}"},
         "oauth2 token: 400 x line  forged"},
        // An endpoint that quotes the request back does not put its secrets in the log.
        {HTTPResponse{
             400, R"({"error":"invalid_request",)"
                  R"("error_description":"bad form: refresh_token=rt-1&client_secret=s&=cret"})"},
         "oauth2 token: 400 invalid_request bad form: "
         "refresh_token=[secret]&client_secret=[secret]"},
        {Fail("oauth2 token: Couldn't connect to server"),
         "oauth2 token: Couldn't connect to server"},
    };
    // Each case gets its own fake endpoint and source, so no cached token or queued answer carries
    // over.
    for (auto& c : cases) {
        FakeEndpoint ep;
        ep.answers = {c.answer};
        // The refresh token "rt-1" and the secret "s&=cret" are the values the quoting case
        // expects to see replaced by [secret].
        TokenSource src(refreshConfig("rt-1"), nullptr, ep.post());
        asio::io_context ctx;
        auto t = runOne(ctx, src.Get());
        // No case may yield a token.
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text, c.want);
    }
}

// Lifetimes no token has are held to a day, not wrapped round or overflowed into one
// that is always over.
TEST(TokenSource, AbsurdLifetimesAreHeldToADay) {
    // Each pair is the raw expires_in text and the lifetime expected in seconds. Values too large
    // for a day, including one given as a quoted string, become 86400. Negatives become 0.
    // "3600.9" is cut to 3600.
    const std::pair<const char*, long long> cases[] = {
        {"9223372036854775", 86400},
        {"18446744073709551615", 86400},
        {"1e300", 86400},
        {"\"99999999999\"", 86400},
        {"-5", 0},
        {"-1e300", 0},
        {"3600.9", 3600},
    };
    for (const auto& [lifetime, want] : cases) {
        FakeEndpoint ep;
        // The value is spliced in raw, so the quoted case reaches the parser as a JSON string and
        // the others as JSON numbers.
        ep.answers = {ok(std::string(R"({"access_token":"a","expires_in":)") + lifetime + "}")};
        TokenSource src(refreshConfig(), nullptr, ep.post());
        asio::io_context ctx;
        auto t = runOne(ctx, src.Get());
        ASSERT_TRUE(t) << lifetime;
        EXPECT_EQ(t->ExpiresIn, std::chrono::seconds(want)) << lifetime;
        // Only lifetimes over 60 seconds are expected to outlast the refresh margin. For those, a
        // second Get must be served from the cache.
        if (want > 60) {
            EXPECT_TRUE(runOne(ctx, src.Get()));
            EXPECT_EQ(src.fetches(), 1) << lifetime;  // cached, not fetched per message
        }
    }
}

TEST(TokenSource, OneFetchForManyWaiters) {
    // The number of concurrent Gets that must share one fetch.
    constexpr int kWaiters = 50;
    FakeEndpoint ep;
    ep.answers = {ok(R"({"access_token":"shared","expires_in":3600})")};
    // The hook needs the source, which is built after it; srcp is set before any Get runs.
    TokenSource* srcp = nullptr;
    // The endpoint answers only once every delivery waits on it.
    ep.beforeAnswer = [&] {
        // A 20-second limit, so a waiter count that never reaches 50 ends the wait instead of
        // hanging the test.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // waiting() is how many Gets are parked on the fetch in flight. The answer is held back
        // until all 50 are.
        while (srcp->waiting() < kWaiters && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    };
    TokenSource src(refreshConfig(), nullptr, ep.post());
    srcp = &src;
    asio::io_context ctx;
    std::atomic<int> good{0};
    // Each Get runs on its own strand, so the two threads below can run them at the same time.
    for (int i = 0; i < kWaiters; ++i)
        asio::co_spawn(asio::make_strand(ctx), src.Get(), [&](std::exception_ptr, Result<Token> t) {
            // Exceptions are ignored here; only Gets that got the shared token are counted.
            if (t && t->AccessToken == "shared") ++good;
        });
    // Two threads run the same context, so waiters really do race.
    std::thread other([&] { ctx.run(); });
    ctx.run();
    other.join();
    EXPECT_EQ(good.load(), kWaiters);
    // One fetch and one recorded form for all 50 waiters.
    EXPECT_EQ(src.fetches(), 1);
    EXPECT_EQ(ep.forms.size(), 1u);
}

using TokenRotation = TempDir;

TEST_F(TokenRotation, NewRefreshTokenIsUsedAndWrittenBack) {
    FakeEndpoint ep;
    // a1 lives one second and comes with the new refresh token r2, so the second Get refreshes
    // using r2.
    ep.answers = {ok(R"({"access_token":"a1","expires_in":1,"refresh_token":"r2"})"),
                  ok(R"({"access_token":"a2","expires_in":3600,"refresh_token":"r2"})")};
    OAuth2Config c = refreshConfig();
    c.RefreshToken.clear();
    // The refresh token comes from a file this time, so the rotation must write r2 back to it.
    c.RefreshTokenFile = file("refresh", "r1\n", 0600);
    ASSERT_TRUE(LoadOAuth2Secrets(c));
    TokenSource src(c, nullptr, ep.post());
    asio::io_context ctx;
    ASSERT_TRUE(runOne(ctx, src.Get()));
    ASSERT_TRUE(runOne(ctx, src.Get()));
    // The source now holds r2 as its refresh token.
    EXPECT_EQ(src.refreshToken(), "r2");
    ASSERT_EQ(ep.forms.size(), 2u);
    // The second refresh used r2, not the r1 it started from.
    EXPECT_NE(ep.forms[1].find("refresh_token=r2"), std::string::npos);
    std::ifstream in(c.RefreshTokenFile);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The file holds the new token with a trailing newline, like the original.
    EXPECT_EQ(text, "r2\n");
    struct stat st {};
    ASSERT_EQ(::stat(c.RefreshTokenFile.c_str(), &st), 0);
    // The rewritten file keeps mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A token file reached through a symbolic link (a secret volume, a link into /var/lib)
// is updated where it lies, and keeps its owner when root rotates it (quillpostctl
// check or quillpost-send run by an administrator for a service user's file).
TEST_F(TokenRotation, LinkIsFollowedAndOwnerKept) {
    FakeEndpoint ep;
    ep.answers = {ok(R"({"access_token":"a1","expires_in":3600,"refresh_token":"r2"})")};
    // The real file lives in a subdirectory, so what is left beside it can be counted apart from
    // the link.
    fs::create_directories(dir_ / "real");
    const std::string target = file("real/target", "r1\n", 0600);
    const std::string link = (dir_ / "refresh").string();
    // dir_/refresh is a symbolic link to the real file; the config names the link.
    fs::create_symlink(target, link);
    // Only root can change a file's owner. Run as root, the target is given owner and group id
    // 65534 so the test can see that the owner survives the rewrite.
    const bool root = ::geteuid() == 0;
    if (root) ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    OAuth2Config c = refreshConfig();
    c.RefreshToken.clear();
    c.RefreshTokenFile = link;
    ASSERT_TRUE(LoadOAuth2Secrets(c));
    TokenSource src(c, nullptr, ep.post());
    asio::io_context ctx;
    ASSERT_TRUE(runOne(ctx, src.Get()));
    // The link itself must remain a link, not be replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    std::ifstream in(target);
    // The new refresh token lands in the target behind the link.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "r2\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) EXPECT_EQ(st.st_uid, 65534u);
    // Nothing but the target is left in its directory after the rewrite.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quillpost::smtp
