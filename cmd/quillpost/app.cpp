#include "app.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <utility>

#include "flag/flag.h"

namespace quillpost::app {

namespace {

// Ends the process at once. Output is written unbuffered by the logger; stdio is
// flushed for anything else. Static destructors are skipped on purpose: connection
// tasks may still be running on other threads.
[[noreturn]] void endProcess(int status) {
    log::Flush();
    std::fflush(nullptr);
    ::_exit(status);
}

// A daemon started with standard input, output or error closed would hand those numbers
// to the first files and sockets it opens, and log lines would then go into the log
// file twice, into the event loop's wake-up descriptor, or to an SMTP client. They are
// pointed at /dev/null instead. A log reader that goes away (the far end of a pipe)
// must not end the relay either: the write fails with EPIPE and is ignored like any
// failed log write, instead of killing the process with SIGPIPE. Nor must a log file
// that reaches the file-size limit (a shell's ulimit, a unit's LimitFSIZE): the write
// fails with EFBIG instead of SIGXFSZ killing the relay with messages in flight (a
// client whose message the upstream took would never hear its 250, and send it again).
void guardStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

std::string formatFlags(const cmdFlags& f) {
    return fmt::format("{{debug:{} version:{} configPath:{} logPath:{} action:{}}}", f.debug,
                       f.version, f.configPath, f.logPath, f.action);
}

std::string cleanPath(std::string_view path) {
    bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    size_t dotdots = 0;  // leading ".." kept in a relative path
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == path.npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (parts.size() > dotdots)
                parts.pop_back();
            else if (!rooted)
                parts.push_back(elem), ++dotdots;
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

Result<std::string> absPath(const std::string& path) {
    if (path.starts_with('/')) return cleanPath(path);
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail("getwd: " + ErrnoText(errno));
    return cleanPath(std::string(buf) + "/" + path);
}

Status mkdirAll(const std::string& path, unsigned mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(fmt::format("mkdir {}: {}", path, ErrnoText(ENOTDIR)));
    }
    // Make the parent first, then this one.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        if (auto r = mkdirAll(path.substr(0, slash), mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // Someone else may have made it meanwhile.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Fail(fmt::format("mkdir {}: {}", path, ErrnoText(err)));
    }
    return {};
}

void appState::initLogger() {
    log = log::NewLogger();
}

void appState::usageExit(int status) {
    endProcess(status);
}

Status appState::initFlags(const std::vector<std::string>& argv) {
    program_ = argv.empty() ? "" : argv[0];
    // Its own usage routine prints "Usage of <program>:".
    flag::FlagSet fs(argv.empty() ? std::nullopt : std::optional<std::string>(argv[0]));
    fs.Bool(&flags.debug, "debug", false, "enable debug logging");
    fs.Bool(&flags.version, "version", false, "print version and exit");
    fs.String(&flags.configPath, "config", "config.json", "configuration file path (required)");
    fs.String(&flags.logPath, "log", "", "log file path");
    fs.Parse(argv.empty() ? std::vector<std::string>{}
                          : std::vector<std::string>(argv.begin() + 1, argv.end()));

    if (flags.version) {
        log->Infof("quillpost {} version {}", buildPlatform, buildVersion);
        endProcess(0);
    }

    if (flags.configPath.empty()) {
        log->Errorf("Configuration file path not provided");
        fs.Usage();
        usageExit(1);
    }
    if (auto p = absPath(flags.configPath); p) {
        flags.configPath = *p;
    } else {
        log->Errorf("Configuration file path not valid");
        fs.Usage();
        usageExit(1);
    }

    if (!flags.logPath.empty()) {
        auto p = absPath(flags.logPath);
        if (!p) {
            log->Errorf("Logfile path not valid: {}", p.error().text);
            fs.Usage();
            usageExit(1);
        }
        flags.logPath = *p;
        std::string dir = flags.logPath.substr(0, flags.logPath.rfind('/'));
        if (dir.empty()) dir = "/";
        if (auto st = mkdirAll(dir, 0750); !st)
            return Wrap("main.app.initFlags: Could not create logfile parent directory: ",
                        st.error());
        int fd = ::open(flags.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0)
            return Fail(
                fmt::format("main.app.initFlags: Could not open logfile for writing: "
                            "open {}: {}",
                            flags.logPath, ErrnoText(errno)));
        logf = fd;
        log->SetWriter(log::TeeWriter(log::FdWriter(1), log::FdWriter(fd)));
    }

    if (flags.debug) {
        log->SetMinLevel(log::LevelDebug);
        log->Debugf("main.app.initFlags: Command-line arguments: {}", formatFlags(flags));
        smtpd::Debug = true;
    }
    return {};
}

void appState::cleanup() {
    if (logf >= 0) {
        (void)::close(logf);
        logf = -1;
    }
}

void appState::exit() {
    log::Flush();  // before the log file closes
    cleanup();
    endProcess(0);
}

Status appState::initConfig() {
    auto cfg = LoadConfigFile(flags.configPath);
    if (!cfg) return std::unexpected(cfg.error());
    config = std::move(*cfg);
    return {};
}

void appState::initSMTPClient() {
    smtp = smtp::NewClient(&config.SMTPClientConfig, log);
}

namespace {

// Refusals by the session bounds come as fast as a client can connect, and each line is
// written on the accepting thread: the log takes up to kLines of them a second and
// counts the rest, which the next line written reports.
class refusalLog {
  public:
    // Whether this refusal gets a line of its own; if so, `dropped` is set to the
    // refusals left out since the last line.
    bool admit(uint64_t& dropped) {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        if (now - windowStart_ >= std::chrono::seconds(1)) {
            windowStart_ = now;
            lines_ = 0;
        }
        if (lines_ >= kLines) {
            ++dropped_;
            return false;
        }
        ++lines_;
        dropped = std::exchange(dropped_, 0);
        return true;
    }

  private:
    static constexpr int kLines = 10;
    std::mutex mu_;
    std::chrono::steady_clock::time_point windowStart_{};
    int lines_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace

void appState::initSMTPServer() {
    const smtpServerConfig& sc = config.SMTPServerConfig;
    std::string hostname = sc.Hostname;
    if (hostname.empty()) {
        char buf[HOST_NAME_MAX + 1] = {};
        if (::gethostname(buf, sizeof buf) == 0) hostname = buf;
    }
    if (hostname.empty()) hostname = "localhost";

    auto srv = std::make_unique<smtpd::Server>();
    srv->Addr = sc.Addr;
    srv->Appname = fmt::format("quillpost/{}", buildVersion);
    // Not coroutines themselves: they hand back the member coroutine's awaitable, so
    // nothing captured has to outlive this call except the state record itself.
    srv->AuthHandler = [this](std::string remoteAddr, std::string mechanism, std::string username,
                              std::string password, std::string challenge) {
        return handleAuth(std::move(remoteAddr), std::move(mechanism), std::move(username),
                          std::move(password), std::move(challenge));
    };
    srv->AuthMechs = {{"LOGIN", true}, {"PLAIN", true}, {"CRAM-MD5", false}};
    srv->AuthRequired = sc.AuthRequired;
    srv->Handler = [this](std::string remoteAddr, std::string from,
                          const std::vector<std::string>& to, std::string_view data,
                          bool verbatim) {
        return handleMail(std::move(remoteAddr), std::move(from), to, data, verbatim);
    };
    srv->Hostname = hostname;
    srv->Timeout = std::chrono::seconds(30);
    srv->MaxSessions = sc.MaxSessions;
    srv->MaxSessionsPerIP = sc.MaxSessionsPerIP.value_or(kDefaultMaxSessionsPerIP);
    if (!sc.MaxSessionsPerIP) {
        // The default bound is for strangers: a host in the allowed networks is one the
        // relay serves, and a busy one may well run more sessions at once.
        srv->PerIPExempt = [this](const asio::ip::address& a) {
            auto in = config.SMTPServerConfig.checkAllowedNetwork(a.to_string());
            return in && *in;
        };
    }
    srv->SessionRefused = [this, refusals = std::make_shared<refusalLog>()](
                              std::string_view remote) {
        uint64_t dropped = 0;
        if (!refusals->admit(dropped)) return;
        if (dropped > 0)
            log->Warningf("SESSION FAIL: {} more connections refused: too many connections",
                          dropped);
        log->Warningf("SESSION FAIL: Connection from {} refused: too many connections", remote);
    };
    // Readiness for a Type=notify service once clients can connect; without
    // NOTIFY_SOCKET (not under systemd) this does nothing.
    srv->OnListening = [this] {
        listening = true;
        (void)sd_notify(0, "READY=1");
    };
    if (sc.ProxyProtocol) {
        srv->ProxyTrusted = [this](const asio::ip::address& a) {
            auto in = networksContain(config.SMTPServerConfig.ProxyProtocol->trustedNetworks,
                                      a.to_string());
            return in && *in;
        };
        srv->ProxyRefused = [this](std::string_view remote, std::string_view why) {
            log->Warningf("PROXY FAIL: Connection from {} refused: {}", remote, why);
        };
    }
    smtpd = std::move(srv);
    initMetrics();

    if (sc.TLSCertPath.empty() || sc.TLSKeyPath.empty()) return;
    auto tls = newServerTLSConfig(sc.TLSCertPath, sc.TLSKeyPath);
    if (!tls) log->Fatalf("Unable to load X.509 keypair for TLS: {}", tls.error().text);
    smtpd->TLSConfig = *tls;
}

void appState::run() {
    if (auto st = initConfig(); !st) {
        log->Errorf("{}", st.error().text);
        exit();
    }
    initSMTPClient();
    initSMTPServer();
    log->Infof("starting quillpost {} version {} at {}...", buildPlatform, buildVersion,
               config.SMTPServerConfig.Addr);
    if (auto st = smtpd->ListenAndServe(); !st) log->Errorf("{}", st.error().text);
    exit();
}

namespace {
// The one state record of the process.
appState theApp;
}  // namespace

void Main(int argc, char** argv) {
    guardStandardStreams();
    std::vector<std::string> args(argv, argv + argc);
    theApp.initLogger();
    if (auto st = theApp.initFlags(args); !st) theApp.log->Fatalf("{}", st.error().text);
    theApp.run();
}

}  // namespace quillpost::app
