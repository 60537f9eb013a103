// quillpost-send: sends one composed message through the upstream account that a
// quillpost configuration file names, with the relay's own reading of that file.
//
// Exit status: 0 when the upstream server took the message, 1 when it could not be
// sent (the reason on standard error), 2 for a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "flag/flag.h"
#include "log/log.h"
#include "smtp/smtp.h"

namespace {

using namespace quillpost;

struct options {
    std::string configPath;
    std::string from;
    std::vector<std::string> to, cc, bcc;
    std::string subject;
    std::string body;
    std::string bodyFile;
    bool html = false;
    std::vector<std::string> attach;
    bool debug = false;
};

// Written whole: an upstream's reply text may hold a NUL byte, which fputs would stop at.
void printError(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

[[noreturn]] void fail(const std::string& text, int status = 1) {
    printError(text);
    std::fflush(stderr);
    std::exit(status);
}

[[noreturn]] void usageError(flag::FlagSet& fs, const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    fs.Usage();
    std::exit(2);
}

Result<std::string> absolutePath(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    if (ec) return Fail(SystemText(ec));
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Reads the whole body with plain reads, so that a read error (a directory, an I/O
// error half-way) fails the command instead of sending a short or empty body.
Result<std::string> readAll(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            s.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return s;
        if (errno == EINTR) continue;
        return Fail(ErrnoText(errno));
    }
}

Result<std::string> readBodyFile(const std::string& path) {
    if (path == "-") {
        auto s = readAll(STDIN_FILENO);
        if (!s) return Fail("Could not read the body from standard input: " + s.error().text);
        return s;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail("Could not open body file " + log::Quote(path) + ": " + ErrnoText(errno));
    auto s = readAll(fd);
    ::close(fd);
    if (!s) return Fail("Could not read body file " + log::Quote(path) + ": " + s.error().text);
    return s;
}

// The delivery, as a free coroutine taking its arguments by value so that nothing it
// uses lives in a frame that ends before it does.
asio::awaitable<void> deliver(smtp::Client* client, smtp::Mail mail,
                              std::vector<smtp::Attachment> files, Status* result) {
    *result = co_await client->SendMail(mail, std::move(files));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    options o;
    flag::FlagSet fs(argc > 0 ? argv[0] : "quillpost-send");
    fs.String(&o.configPath, "config", "config.json",
              "configuration file path (its smtp_client account is used)");
    fs.String(&o.from, "from", "", "sender address (envelope and From header)");
    fs.StringList(&o.to, "to", "recipient address (repeatable)");
    fs.StringList(&o.cc, "cc", "copy recipient address (repeatable)");
    fs.StringList(&o.bcc, "bcc", "blind copy recipient address, named in no header (repeatable)");
    fs.String(&o.subject, "subject", "", "message subject");
    fs.String(&o.body, "body", "", "message body text");
    fs.String(&o.bodyFile, "body-file", "",
              "read the message body from this file (- for standard input)");
    fs.Bool(&o.html, "html", false, "the body is HTML");
    fs.StringList(&o.attach, "attach", "file to attach (repeatable)");
    fs.Bool(&o.debug, "debug", false, "print the upstream client's debug lines");
    fs.Parse(args);

    if (!fs.Args().empty()) usageError(fs, "unexpected argument: " + fs.Args().front());
    if (o.to.empty() && o.cc.empty() && o.bcc.empty())
        usageError(fs, "at least one recipient is required (-to, -cc or -bcc)");
    if (!o.body.empty() && !o.bodyFile.empty())
        usageError(fs, "-body and -body-file cannot be used together");
    if (o.configPath.empty()) usageError(fs, "Configuration file path not provided");

    auto logger = log::NewLogger();
    if (o.debug) logger->SetMinLevel(log::LevelDebug);

    smtp::Mail mail;
    mail.From = o.from;
    mail.To = o.to;
    mail.Copy = o.cc;
    mail.BlindCopy = o.bcc;
    mail.Subject = o.subject;
    mail.BodyIsHTML = o.html;
    mail.Body = o.body;
    if (!o.bodyFile.empty()) {
        auto b = readBodyFile(o.bodyFile);
        if (!b) fail(b.error().text);
        mail.Body = std::move(*b);
    }

    // Every file is opened before the upstream session starts, so that a missing file
    // fails the command before anything is sent.
    std::vector<std::unique_ptr<std::ifstream>> streams;
    std::vector<smtp::Attachment> files;
    for (const auto& path : o.attach) {
        std::error_code dirErr;
        if (std::filesystem::is_directory(path, dirErr))
            fail("Could not open attachment " + log::Quote(path) + ": not a regular file");
        errno = 0;
        auto f = std::make_unique<std::ifstream>(path, std::ios::binary);
        if (!*f)
            fail("Could not open attachment " + log::Quote(path) + ": " +
                 (errno ? ErrnoText(errno) : "cannot be read"));
        files.push_back(smtp::Attachment{path, f.get()});
        streams.push_back(std::move(f));
    }

    auto abs = absolutePath(o.configPath);
    if (!abs) fail("Configuration file path not valid: " + abs.error().text);
    auto cfg = app::LoadConfigFile(*abs);
    if (!cfg) fail(cfg.error().text);
    auto config = std::make_unique<smtp::Config>(cfg->SMTPClientConfig);

    auto client = smtp::NewClient(config.get(), logger);
    asio::io_context ctx;
    Status result = Fail("the delivery did not finish");
    asio::co_spawn(ctx, deliver(client.get(), std::move(mail), std::move(files), &result),
                   asio::detached);
    ctx.run();
    if (!result && result.error().kind == smtp::StepQuit) {
        // The upstream has taken the message; only the goodbye went wrong. Failing here
        // would have a script that retries on failure send the message a second time.
        printError("warning: the message was accepted, but: " + result.error().text);
        return 0;
    }
    if (!result) fail(result.error().text);
    return 0;
}
