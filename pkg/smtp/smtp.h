// The upstream SMTP client: one configured upstream server, a new connection for every
// delivery (plain, STARTTLS or TLS from the first byte), authentication with PLAIN or
// LOGIN, raw delivery of existing messages and composition of MIME messages.
// Everything is asynchronous on the caller's executor: a delivery that waits on the
// network holds no thread.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.h"
#include "log/log.h"
#include "smtp/oauth.h"

namespace quillpost::smtp {

// Bounds on every upstream step, after the waits RFC 5321 (4.5.3.2) recommends.
// An expired step fails the delivery like any other failure of that step.
struct Timeouts {
    std::chrono::milliseconds Connect{std::chrono::minutes(5)};  // TCP, TLS handshake, greeting
    std::chrono::milliseconds Command{std::chrono::minutes(5)};  // EHLO, STARTTLS, AUTH, MAIL, RCPT, QUIT
    std::chrono::milliseconds DataInit{std::chrono::minutes(2)};   // DATA -> 354
    std::chrono::milliseconds DataBlock{std::chrono::minutes(3)};  // each write of message data
    std::chrono::milliseconds DataTerm{std::chrono::minutes(10)};  // "." -> 250
};

// Which step of a delivery an error came from, carried in Error::kind.
enum Step : int {
    StepNone = 0,
    StepDial = 1,         // connect, greeting, STARTTLS, authentication
    StepMail = 2,         // MAIL FROM
    StepRcpt = 3,         // RCPT TO
    StepData = 4,         // DATA
    StepWrite = 5,        // writing the message bytes
    StepWriterClose = 6,  // end of data: the upstream did not take the message
    StepQuit = 7,         // QUIT after the upstream took the message
};

// The connection settings. The application decodes its smtp_client object into one
// such record; the client keeps a pointer to it and writes only the two caches.
class Config {
public:
    std::string Host;
    uint16_t Port = 0;
    bool SSL = false;
    bool TLS = false;
    bool InsecureSkipVerify = false;
    std::string Username;
    std::string Password;
    // Not from the file: per-step time limits.
    smtp::Timeouts Timeouts;
    // Not from the file: an extra PEM file of trusted CA certificates, added to the
    // system's roots (used by tests that run their own certificate authority).
    std::string CAFile;
    // Set: log in with OAuth 2.0 bearer tokens (XOAUTH2, OAUTHBEARER) instead of the
    // password (PLAIN, LOGIN).
    std::optional<OAuth2Config> OAuth2;

    Config();
    Config(const Config& other);
    Config& operator=(const Config& other);

    // Host and port joined as "host:port" (no brackets added), built once; empty while
    // Host is empty or Port is 0.
    std::string getHostport();
    // The TLS client settings, built once on first use and shared by every connection.
    std::shared_ptr<asio::ssl::context> getTLSClientConfig();
    // The token source of the OAuth2 settings, made once and shared by every delivery
    // (null without OAuth2).
    std::shared_ptr<TokenSource> getTokenSource(std::shared_ptr<log::Logger> logger);
    // Empties the caches (SetConfig).
    void resetCaches();

    // How many times each cache was built (for tests of the once-only fill).
    int hostportBuilds() const;
    int tlsConfigBuilds() const;

private:
    struct caches;
    std::shared_ptr<caches> caches_;
};

struct MailFrom {
    std::string From;
};
struct MailTo {
    std::vector<std::string> To;
    std::vector<std::string> Copy;
    std::vector<std::string> BlindCopy;
};
struct MailFromTo : MailFrom, MailTo {};

struct Mail : MailFromTo {
    std::string Subject;
    std::string Body;
    bool BodyIsHTML = false;
};

// An open, readable attachment: read from its current position to its end, never
// closed here. Name is the path it was opened with.
struct Attachment {
    std::string Name;
    std::istream* Stream = nullptr;
};

// How a message's bytes stand to what goes on the wire between DATA and the end line.
enum class DataForm {
    Raw,       // any bytes: a dot at a line's start is doubled, a bare LF or CR becomes CR LF
    Verbatim,  // already as on the wire: lines end in CR LF, no other CR or LF, no line
               // begins with a dot; sent without being looked at
};

// The message data stream of one upstream session (DATA phase). Close exactly once.
class WriteCloser {
public:
    virtual ~WriteCloser() = default;
    virtual asio::awaitable<Result<size_t>> Write(std::string_view bytes) = 0;
    virtual asio::awaitable<Status> Close() = 0;
};

class Client {
public:
    virtual ~Client() = default;
    virtual asio::awaitable<Result<std::unique_ptr<WriteCloser>>> GetWriteCloser(
        const MailFromTo& envelope) = 0;
    virtual asio::awaitable<Status> SendMail(const Mail& mail,
                                             std::vector<Attachment> attachments) = 0;
    virtual asio::awaitable<Status> SendRawBytes(const MailFromTo& envelope,
                                                 std::string_view message) = 0;
    // SendRawBytes for a caller that waits on the answer: completes as soon as the
    // upstream has taken the message (its reply to the end of data), and the QUIT that
    // ends the session goes on by itself. quitDone gets QUIT's outcome, on the caller's
    // executor, only when the message was taken. A slow or failing QUIT thus never holds
    // up or changes what the caller learns about the message. form only saves work: the
    // same bytes go on the wire either way.
    virtual asio::awaitable<Status> SendRawBytesQuitAfter(const MailFromTo& envelope,
                                                          std::string_view message, DataForm,
                                                          std::function<void(Status)> quitDone) {
        auto st = co_await SendRawBytes(envelope, message);
        if (!st && st.error().kind != StepQuit) co_return st;
        // Kept apart from the co_await: GCC 12 mishandles temporaries that span one.
        auto ex = co_await asio::this_coro::executor;
        asio::post(ex, [st = std::move(st), done = std::move(quitDone)]() mutable {
            if (done) done(std::move(st));
        });
        co_return Status{};
    }
    virtual void SetConfig(Config* config) = 0;
    virtual void SetLogger(std::shared_ptr<log::Logger> logger) = 0;
    virtual log::Logger* Logger() const = 0;
};

std::unique_ptr<Client> NewClient(Config* config, std::shared_ptr<log::Logger> logger);

// ---- Client-side authentication mechanisms ----

// What the engine tells a mechanism about the upstream session.
struct ServerDescription {
    std::string Name;                // the server name of the session
    bool TLS = false;                // whether the session is encrypted
    std::vector<std::string> Auth;   // mechanisms from the EHLO AUTH line, server's order
};

// The outcome of AuthMechanism::Start: the mechanism name for the AUTH command and
// the initial response sent with it (none: "AUTH <name>" alone).
struct AuthStart {
    std::string Name;
    std::optional<std::string> Initial;
};

class AuthMechanism {
public:
    virtual ~AuthMechanism() = default;
    virtual Result<AuthStart> Start(const ServerDescription& server) = 0;
    // `challenge` is the decoded 334 text (more = true) or the 235 text (more = false).
    // No response ends the exchange; an empty response is sent as an empty line.
    virtual Result<std::optional<std::string>> Next(std::string_view challenge, bool more) = 0;
};

// True exactly for "localhost", "127.0.0.1" and "::1": the names to which credentials
// may go over an unencrypted connection.
bool isLocalhost(std::string_view name);

using loginState = uint8_t;

// The LOGIN mechanism: answers the two prompts by position (user name, then password).
class loginAuth : public AuthMechanism {
public:
    loginAuth(std::string username, std::string password, std::string host);
    Result<AuthStart> Start(const ServerDescription& server) override;
    Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override;
    loginState state() const { return state_; }

private:
    std::string username_;
    std::string password_;
    std::string host_;
    loginState state_ = 0;
};

std::unique_ptr<AuthMechanism> LoginAuth(std::string username, std::string password,
                                         std::string host);
// The PLAIN mechanism of RFC 4616.
std::unique_ptr<AuthMechanism> PlainAuth(std::string identity, std::string username,
                                         std::string password, std::string host);

using AuthTable = std::map<std::string, std::unique_ptr<AuthMechanism>>;

// Chooses the first mechanism the server advertises that the table holds.
class multiAuth : public AuthMechanism {
public:
    multiAuth(AuthTable mechs, std::shared_ptr<log::Logger> logger);
    Result<AuthStart> Start(const ServerDescription& server) override;
    Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override;
    const std::string& selected() const { return selected_; }

private:
    AuthTable mechs_;
    std::string selected_;
    std::shared_ptr<log::Logger> log_;
};

std::unique_ptr<AuthMechanism> MultiAuth(AuthTable mechs, std::shared_ptr<log::Logger> logger);

// ---- The client ----

class session;  // one upstream SMTP session (engine.h)

class dataWrapper;

class client : public Client {
public:
    client(Config* config, std::shared_ptr<log::Logger> logger);
    ~client() override;

    asio::awaitable<Result<std::unique_ptr<WriteCloser>>> GetWriteCloser(
        const MailFromTo& envelope) override;
    asio::awaitable<Status> SendMail(const Mail& mail,
                                     std::vector<Attachment> attachments) override;
    asio::awaitable<Status> SendRawBytes(const MailFromTo& envelope,
                                         std::string_view message) override;
    asio::awaitable<Status> SendRawBytesQuitAfter(const MailFromTo& envelope,
                                                  std::string_view message, DataForm form,
                                                  std::function<void(Status)> quitDone) override;
    void SetConfig(Config* config) override;
    void SetLogger(std::shared_ptr<log::Logger> logger) override;
    log::Logger* Logger() const override { return log_.get(); }

    // Opens one connected, greeted, (optionally) upgraded and authenticated session.
    asio::awaitable<Result<std::unique_ptr<session>>> dial();

private:
    // GetWriteCloser with the concrete writer, whose two halves of closing the relay
    // uses separately.
    asio::awaitable<Result<std::unique_ptr<dataWrapper>>> openData(const MailFromTo& envelope);
    // dial with the given mechanisms offered to the chooser.
    asio::awaitable<Result<std::unique_ptr<session>>> dialWith(AuthTable mechs);
    // dial with a bearer token, fetched again and retried once when the upstream
    // refuses it (oauth_dial.cpp).
    asio::awaitable<Result<std::unique_ptr<session>>> dialOAuth2();

    Config* config_;
    std::shared_ptr<log::Logger> log_;
};

}  // namespace quillpost::smtp
