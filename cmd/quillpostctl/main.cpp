// quillpostctl: the operator's tool.
//
//   quillpostctl passwd [-cost N]            bcrypt hash of the password on standard input
//   quillpostctl check -config FILE [...]    check a configuration and probe its upstream
//
// Exit status: 0 when all is well, 1 when a problem was found, 2 for a usage error.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ctl.h"
#include "flag/flag.h"
#include "log/log.h"
#include "log/quote.h"

namespace {

using namespace quillpost;

void usage() {
    std::fputs(
        "Usage: quillpostctl <command> [options]\n"
        "\n"
        "Commands:\n"
        "  passwd [-cost N]   read a password from standard input, print its bcrypt hash\n"
        "  check -config FILE [-timeout SECONDS] [-probe=false] [-debug]\n"
        "                     check a configuration file and probe its upstream\n",
        stderr);
}

// The terminal's settings while a password is read with echo off. A signal that ends or
// stops the tool at the prompt gives the terminal its echo back first (a shell does not
// always: the next commands would be typed blind), and a stopped tool that is continued
// turns echo off again before the rest of the password is typed.
termios savedTerminal{};
termios quietTerminal{};

// The signal's own action, at once: it is blocked while its handler runs.
void raiseDefault(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

void restoreAndRaise(int sig) {
    ::tcsetattr(0, TCSAFLUSH, &savedTerminal);
    raiseDefault(sig);
}

void stopQuietly(int sig) {
    ::tcsetattr(0, TCSAFLUSH, &savedTerminal);
    raiseDefault(sig);  // stops here until continued
    ::signal(sig, stopQuietly);
    ::tcsetattr(0, TCSAFLUSH, &quietTerminal);
}

void onPromptSignals(void (*ends)(int), void (*stops)(int)) {
    struct sigaction sa {};
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = ends;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    sa.sa_handler = stops;
    ::sigaction(SIGTSTP, &sa, nullptr);
}

// One line of standard input without its line ending; with echo off on a terminal.
std::optional<std::string> readPassword() {
    bool tty = ::isatty(0);
    if (tty && ::tcgetattr(0, &savedTerminal) == 0) {
        quietTerminal = savedTerminal;
        quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        onPromptSignals(restoreAndRaise, stopQuietly);
        ::tcsetattr(0, TCSAFLUSH, &quietTerminal);
        std::fputs("Password: ", stderr);
    } else {
        tty = false;
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
        ::tcsetattr(0, TCSAFLUSH, &savedTerminal);
        onPromptSignals(SIG_DFL, SIG_DFL);
        std::fputs("\n", stderr);
    }
    if (!got && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int cmdPasswd(const std::vector<std::string>& args) {
    flag::FlagSet fs("quillpostctl passwd");
    int cost = ctl::kDefaultCost;
    fs.Int(&cost, "cost", ctl::kDefaultCost, "bcrypt cost, 4 to 31");
    fs.Parse(args);
    if (!fs.Args().empty()) {
        std::fputs("quillpostctl passwd: the password is read from standard input, never from "
                   "the command line\n",
                   stderr);
        return 2;
    }
    if (cost < 4 || cost > 31) {
        std::fprintf(stderr, "quillpostctl passwd: -cost %d is outside 4-31\n", cost);
        return 2;
    }
    auto pw = readPassword();
    if (!pw || pw->empty()) {
        std::fputs("quillpostctl passwd: no password on standard input\n", stderr);
        return 1;
    }
    if (pw->size() > ctl::kBcryptMaxPassword)
        std::fprintf(stderr,
                     "quillpostctl passwd: warning: only the first %zu bytes of the password "
                     "count (a limit of bcrypt)\n",
                     ctl::kBcryptMaxPassword);
    auto hash = ctl::HashPassword(*pw, cost);
    std::fill(pw->begin(), pw->end(), '\0');
    if (!hash) {
        std::fprintf(stderr, "quillpostctl passwd: %s\n", hash.error().text.c_str());
        return 1;
    }
    std::printf("%s\n", hash->c_str());
    return 0;
}

const char* label(ctl::Severity s) {
    switch (s) {
        case ctl::Severity::OK: return "ok     ";
        case ctl::Severity::Warning: return "warning";
        case ctl::Severity::Error: return "error  ";
        case ctl::Severity::Hint: return "hint   ";
    }
    return "";
}

bool print(const std::vector<ctl::Finding>& fs) {
    bool bad = false;
    for (const auto& f : fs) {
        std::printf("%s %s\n", label(f.severity), f.text.c_str());
        bad = bad || f.severity == ctl::Severity::Error;
    }
    std::fflush(stdout);
    return bad;
}

int cmdCheck(const std::vector<std::string>& args) {
    flag::FlagSet fs("quillpostctl check");
    std::string configPath;
    int timeout = 15;
    bool probe = true;
    bool debug = false;
    fs.String(&configPath, "config", "config.json", "configuration file path");
    fs.Int(&timeout, "timeout", 15, "seconds allowed for each upstream step of the probe");
    fs.Bool(&probe, "probe", true, "probe the upstream (connect, TLS, EHLO, AUTH, QUIT)");
    fs.Bool(&debug, "debug", false, "log the upstream client's debug lines");
    fs.Parse(args);
    if (!fs.Args().empty()) {
        // "-probe false" stops the options at "false": everything after it would be
        // ignored without a word (a boolean takes its value as -probe=false).
        std::fprintf(stderr,
                     "quillpostctl check: unexpected argument %s (a yes/no option takes its "
                     "value after =, as in -probe=false)\n",
                     log::Quote(fs.Args().front()).c_str());
        return 2;
    }
    if (timeout <= 0) {
        std::fputs("quillpostctl check: -timeout must be positive\n", stderr);
        return 2;
    }
    std::error_code ec;
    std::string abs = std::filesystem::absolute(configPath, ec).lexically_normal().string();
    if (ec) abs = configPath;

    std::optional<app::appConfig> cfg;
    auto findings = ctl::CheckConfigFile(abs, &cfg);
    bool bad = print(findings);

    // A file that could not be read or decoded has already been reported: there is no
    // upstream to speak of.
    if (!probe || !cfg) return bad ? 1 : 0;
    smtp::Config& up = cfg->SMTPClientConfig;
    if (up.Host.empty() || up.Port == 0) {
        print({{ctl::Severity::Error, "upstream not probed: no host or port"}});
        return 1;
    }
    auto step = std::chrono::milliseconds(std::chrono::seconds(timeout));
    up.Timeouts = smtp::Timeouts{step, step, step, step, step};
    auto logger = log::NewLogger();
    logger->SetWriter(log::FdWriter(2));
    if (debug) logger->SetMinLevel(log::LevelDebug);

    asio::io_context io;
    smtp::ProbeReport report;
    asio::co_spawn(io, smtp::Probe(up, logger),
                   [&](std::exception_ptr e, smtp::ProbeReport r) {
                       if (e) {
                           r.Failed = smtp::ProbeStep::Connect;
                           r.Error = "probe ended by an internal error";
                       }
                       report = std::move(r);
                   });
    io.run();
    bad = print(ctl::DescribeProbe(report, up)) || bad;
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "-help" || args[0] == "--help" ||
        args[0] == "help") {
        usage();
        return args.empty() ? 2 : 0;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "passwd") return cmdPasswd(args);
    if (cmd == "check") return cmdCheck(args);
    std::fprintf(stderr, "quillpostctl: unknown command %s\n", cmd.c_str());
    usage();
    return 2;
}
