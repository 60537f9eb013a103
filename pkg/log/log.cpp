#include "log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quillpost::log {

std::string_view Level::String() const {
    switch (value_) {
        case 0: return "debug";
        case 10: return "info";
        case 20: return "warning";
        case 30: return "error";
        default: return "general";
    }
}

namespace {

class fdWriter final : public Writer {
public:
    explicit fdWriter(int fd) : fd_(fd) {}
    Status Write(std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // A descriptor someone else made non-blocking (a pipe shared with a
                    // supervisor): a full pipe is a slow reader, not a failure, so wait
                    // as a blocking one would instead of dropping the line (and, behind
                    // a tee, its copy in the log file).
                    pollfd p{fd_, POLLOUT, 0};
                    if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
                }
                return Fail(fmt::format("write: {}", std::strerror(errno)));
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

private:
    int fd_;
};

class teeWriter final : public Writer {
public:
    teeWriter(std::shared_ptr<Writer> a, std::shared_ptr<Writer> b)
        : a_(std::move(a)), b_(std::move(b)) {}
    Status Write(std::string_view bytes) override {
        if (auto st = a_->Write(bytes); !st) return st;
        return b_->Write(bytes);
    }

private:
    std::shared_ptr<Writer> a_, b_;
};

// Written only during start-up; read afterwards by every task without a lock.
class logger final : public Logger {
public:
    logger(std::shared_ptr<Writer> w, Level min) : writer_(std::move(w)), minlevel_(min) {}

    bool Enabled(Level level) const override { return minlevel_.Includes(level); }

    Status Write(Level level, std::string_view message) override {
        std::string line;
        line.reserve(message.size() + 48);
        line += '[';
        line += RFC3339Now();
        line += "][";
        line += level.String();
        line += "] ";
        line += message;
        line += '\n';
        // Also keeps standard output and the log file in the same order.
        std::lock_guard lock(OutputMutex());
        return writer_->Write(line);
    }

    void SetMinLevel(Level level) override { minlevel_ = level; }
    void SetWriter(std::shared_ptr<Writer> w) override { writer_ = std::move(w); }

private:
    std::shared_ptr<Writer> writer_;
    Level minlevel_;
};

}  // namespace

std::mutex& OutputMutex() {
    static auto* mu = new std::mutex;  // never destroyed: threads may log during exit
    return *mu;
}

std::shared_ptr<Writer> FdWriter(int fd) { return std::make_shared<fdWriter>(fd); }

std::shared_ptr<Writer> TeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second) {
    return std::make_shared<teeWriter>(std::move(first), std::move(second));
}

std::string RFC3339Now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
    }
    return out;
}

void Logger::exitFatal() { ::_exit(1); }

std::shared_ptr<Logger> NewLogger() { return NewLogger(FdWriter(1), LevelInfo); }

std::shared_ptr<Logger> NewLogger(std::shared_ptr<Writer> writer, Level minlevel) {
    return std::make_shared<logger>(std::move(writer), minlevel);
}

}  // namespace quillpost::log
