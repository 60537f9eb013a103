#include "log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// Held by every writer while it writes: a line longer than a pipe's atomic write goes
// out in pieces, and standard output and standard error often end in the same pipe or
// journal.
std::mutex& OutputMutex() {
    static auto* mu = new std::mutex;  // never destroyed: threads may log during exit
    return *mu;
}

// The lines for one descriptor. A line is written at once when the descriptor can take
// it without waiting, which is always the case for a reader that keeps up. Otherwise it
// joins a backlog that a writer thread of this channel empties as the reader allows:
// a journal or pipe reader that stalls then holds up no connection until the backlog
// is full, and only the callers that log wait from there on, so no line is ever lost.
class outputChannel final : public Writer, public std::enable_shared_from_this<outputChannel> {
public:
    explicit outputChannel(int fd) {
        // A descriptor of our own: one that the owner closes (and the system hands out
        // again) while lines still wait can never receive them.
        fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        owned_ = fd_ >= 0;
        if (!owned_) fd_ = fd;
        struct stat st{};
        regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }
    ~outputChannel() {
        if (owned_) ::close(fd_);
    }

    Status Write(std::string_view bytes) override {
        std::unique_lock lock(mu_);
        if (!busy_) {
            auto inline_ = writeNow(bytes);
            if (!inline_) return std::unexpected(inline_.error());
            bytes.remove_prefix(*inline_);
            if (bytes.empty()) return {};
        }
        // Bounded: past the bound the caller waits for the reader, as a blocking
        // write would (a single line larger than the bound waits for an empty backlog).
        room_.wait(lock, [&] {
            return backlog_.size() + bytes.size() <= kBacklogMax || backlog_.empty();
        });
        backlog_.append(bytes);
        if (!busy_) {
            try {
                std::thread([self = shared_from_this()] { self->drainLoop(); }).detach();
                busy_ = true;
            } catch (const std::system_error&) {
                // No thread to be had: write here, waiting for the reader as before.
                std::string rest;
                rest.swap(backlog_);
                room_.notify_all();
                return writeAll(rest);
            }
        }
        return {};
    }

    // Returns once every line handed over so far has been written (or has failed).
    void Drain() {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return !busy_; });
    }

private:
    // Writes what the descriptor takes without waiting: all of it, or nothing when a line
    // would have to wait (a full pipe or socket) or is too long to go out in one piece.
    Result<std::size_t> writeNow(std::string_view bytes) {
        if (!regular_) {
            if (bytes.size() > PIPE_BUF) return 0;
            // A reader that went away (POLLERR) is reported by the write, like any
            // failed write.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLNVAL)) == 0)
                return 0;
        }
        std::lock_guard out(OutputMutex());
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A descriptor someone else made non-blocking: the rest waits its turn.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
                return Fail("write: " + ErrnoText(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    // Writes all of bytes, waiting for the reader as long as it takes.
    Status writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            pollfd p{fd_, POLLOUT, 0};
            if (!regular_ && ::poll(&p, 1, -1) < 0 && errno != EINTR)
                return Fail("write: " + ErrnoText(errno));
            std::lock_guard out(OutputMutex());
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return Fail("write: " + ErrnoText(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void drainLoop() {
        std::unique_lock lock(mu_);
        while (!backlog_.empty()) {
            std::string batch;
            batch.swap(backlog_);
            lock.unlock();
            room_.notify_all();
            // Whole lines, at most a pipe's atomic write at a time where lines allow, so
            // another writer to the same pipe (standard error there too) cannot cut into
            // one; a line that fails to go out is dropped, as a failed write drops it.
            std::string_view rest = batch;
            while (!rest.empty()) {
                std::size_t cut = rest.size();
                if (cut > PIPE_BUF) {
                    std::size_t nl = rest.rfind('\n', PIPE_BUF - 1);
                    if (nl == rest.npos) nl = rest.find('\n');
                    cut = nl == rest.npos ? rest.size() : nl + 1;
                }
                (void)writeAll(rest.substr(0, cut));
                rest.remove_prefix(cut);
            }
            lock.lock();
        }
        busy_ = false;
        room_.notify_all();
    }

    static constexpr std::size_t kBacklogMax = 4 << 20;

    int fd_;
    bool owned_;
    bool regular_;
    std::mutex mu_;
    std::condition_variable room_;  // the backlog shrank, or the writer thread finished
    std::string backlog_;
    bool busy_ = false;  // a writer thread runs; every line goes behind its backlog
};

// Every channel made, for draining them all before the process ends.
std::mutex& channelsMutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::vector<std::weak_ptr<outputChannel>>& channels() {
    static auto* all = new std::vector<std::weak_ptr<outputChannel>>;
    return *all;
}

std::shared_ptr<outputChannel> newChannel(int fd) {
    auto ch = std::make_shared<outputChannel>(fd);
    std::lock_guard lock(channelsMutex());
    static const bool flushAtExit = std::atexit(Flush) == 0;
    (void)flushAtExit;
    auto& all = channels();
    std::erase_if(all, [](const auto& w) { return w.expired(); });
    all.push_back(ch);
    return ch;
}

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
        std::lock_guard lock(mu_);
        return writer_->Write(line);
    }

    void SetMinLevel(Level level) override { minlevel_ = level; }
    void SetWriter(std::shared_ptr<Writer> w) override { writer_ = std::move(w); }

private:
    std::shared_ptr<Writer> writer_;
    Level minlevel_;
    std::mutex mu_;
};

}  // namespace

std::shared_ptr<Writer> FdWriter(int fd) { return newChannel(fd); }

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

void Flush() {
    std::vector<std::shared_ptr<outputChannel>> live;
    {
        std::lock_guard lock(channelsMutex());
        for (const auto& w : channels())
            if (auto ch = w.lock()) live.push_back(std::move(ch));
    }
    for (const auto& ch : live) ch->Drain();
}

void Logger::exitFatal() {
    Flush();
    ::_exit(1);
}

std::shared_ptr<Logger> NewLogger() { return NewLogger(FdWriter(1), LevelInfo); }

std::shared_ptr<Logger> NewLogger(std::shared_ptr<Writer> writer, Level minlevel) {
    return std::make_shared<logger>(std::move(writer), minlevel);
}

}  // namespace quillpost::log
