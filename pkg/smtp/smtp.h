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
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.h"
#include "log/log.h"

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

    Config();
    Config(const Config& other);
    Config& operator=(const Config& other);

    // Host and port joined as "host:port" (no brackets added), built once; empty while
    // Host is empty or Port is 0.
    std::string getHostport();
    // The TLS client settings, built once on first use and shared by every connection.
    std::shared_ptr<asio::ssl::context> getTLSClientConfig();
    // Empties both caches (SetConfig).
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
    virtual void SetConfig(Config* config) = 0;
    virtual void SetLogger(std::shared_ptr<log::Logger> logger) = 0;
    virtual log::Logger* Logger() const = 0;
};

std::unique_ptr<Client> NewClient(Config* config, std::shared_ptr<log::Logger> logger);

}  // namespace quillpost::smtp
