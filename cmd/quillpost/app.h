// The application: one state record for the whole process, filled at start-up
// (command line, log output, configuration, server wiring) and only read afterwards
// by the connection tasks through the relay policy's two callbacks.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "log/error.h"
#include "log/log.h"
#include "metrics/http.h"
#include "metrics/metrics.h"
#include "smtp/smtp.h"
#include "smtpd/smtpd.h"

namespace quillpost::app {

// Fixed when the program is built.
extern const char* const buildVersion;   // "abcdef0.20240131.235959"
extern const char* const buildPlatform;  // "linux/amd64"

struct cmdFlags {
    bool debug = false;
    bool version = false;
    std::string configPath;
    std::string logPath;
    std::string action;  // set by no option; shows in the debug line only
};

// "{debug:true version:false configPath:/etc/q.json logPath: action:}"
std::string formatFlags(const cmdFlags& f);

// The absolute, lexically cleaned form of a path (relative to the working directory).
Result<std::string> absPath(const std::string& path);
// Lexical cleaning: no "." or ".." elements, no repeated or trailing slashes.
std::string cleanPath(std::string_view path);
// Creates a directory and its missing ancestors; an existing directory is fine.
Status mkdirAll(const std::string& path, unsigned mode);
// Splits "host:port" / "[v6host]:port"; the host comes without brackets.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

struct appState {
    appConfig config;
    std::shared_ptr<log::Logger> log;
    int logf = -1;  // the open log file, or -1
    std::unique_ptr<smtp::Client> smtp;
    std::unique_ptr<smtpd::Server> smtpd;
    cmdFlags flags;
    // Counted whether or not metrics_addr serves them: cheaper than asking each time.
    std::unique_ptr<metrics::Metrics> counters = std::make_unique<metrics::Metrics>();
    std::atomic<bool> listening{false};  // the SMTP listener is up (/readyz)
    metrics::Endpoints endpoints;

    void initLogger();
    // `argv` is the whole argument vector, program path first. May end the process.
    Status initFlags(const std::vector<std::string>& argv);
    void cleanup();
    [[noreturn]] void exit();
    [[noreturn]] void run();

    Status initConfig();
    void initSMTPClient();
    void initSMTPServer();
    // Wires the counters into the server's hooks and, with metrics_addr, the HTTP
    // endpoints onto the server's io_context.
    void initMetrics();
    // A short upstream check for /readyz?upstream=1: connect (and TLS), greeting, QUIT.
    asio::awaitable<Status> probeUpstream();

    // The relay policy, registered as the server's callbacks.
    asio::awaitable<Result<bool>> handleAuth(std::string remoteAddr, std::string mechanism,
                                             std::string username, std::string password,
                                             std::string challenge);
    asio::awaitable<Status> handleMail(std::string remoteAddr, std::string from,
                                       const std::vector<std::string>& to, std::string_view data,
                                       bool verbatim);

  private:
    std::string program_;
    [[noreturn]] void usageExit(int status);
};

// The server TLS settings over a PEM certificate chain and private key.
Result<std::shared_ptr<asio::ssl::context>> newServerTLSConfig(const std::string& certPath,
                                                               const std::string& keyPath);

// Does the password verify against a bcrypt hash ($2$, $2a$, $2b$, $2y$, ... with a
// cost from 04 to 31)? A hash that cannot be parsed never verifies. CPU-heavy: run it
// off the I/O threads.
bool bcryptVerify(std::string_view password, std::string_view hash);

// The process entry: initLogger, initFlags, run.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace quillpost::app
