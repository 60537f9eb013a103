// The levelled logger: one line per event, "[<RFC 3339 local time>][<level>] <message>\n",
// handed to the writer in a single write so that lines of concurrent tasks never mix.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error.h"
#include "quote.h"

namespace quillpost::log {

class Level {
public:
    constexpr Level() = default;
    constexpr explicit Level(uint8_t v) : value_(v) {}
    // True when `other` is at or above this level (this level being the minimum).
    constexpr bool Includes(Level other) const { return other.value_ >= value_; }
    std::string_view String() const;
    constexpr uint8_t Value() const { return value_; }

private:
    uint8_t value_ = 0;
};

inline constexpr Level LevelDebug{0};
inline constexpr Level LevelInfo{10};
inline constexpr Level LevelWarning{20};
inline constexpr Level LevelError{30};

// A sink that takes a whole buffer per write.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Status Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor (a copy of it, so the caller may close its own), whole
// lines in order. A line the descriptor cannot take at once (a full pipe) waits in a
// bounded backlog that a thread of the writer empties, and Write returns without
// waiting for the reader until the backlog is full; a failure there drops the line.
std::shared_ptr<Writer> FdWriter(int fd);
// Returns once every line handed to any FdWriter so far has been written or has failed.
// Runs at exit; a process that ends with _exit calls it first.
void Flush();
// Passes each write to `first`, then (only if that succeeded) the same bytes to `second`.
std::shared_ptr<Writer> TeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second);

// Local time in RFC 3339 form with whole seconds ("Z" at zero offset).
std::string RFC3339Now();

class Logger {
public:
    virtual ~Logger() = default;

    virtual bool Enabled(Level level) const = 0;
    // Writes one already formatted message at `level` (prefix and line feed added here).
    virtual Status Write(Level level, std::string_view message) = 0;
    virtual void SetMinLevel(Level level) = 0;
    virtual void SetWriter(std::shared_ptr<Writer> writer) = 0;

    template <class... A>
    Status Logf(Level level, fmt::format_string<A...> format, A&&... args) {
        if (!Enabled(level)) return {};
        return Write(level, fmt::format(format, std::forward<A>(args)...));
    }
    template <class... A>
    Status Debugf(fmt::format_string<A...> format, A&&... args) {
        return Logf(LevelDebug, format, std::forward<A>(args)...);
    }
    template <class... A>
    Status Infof(fmt::format_string<A...> format, A&&... args) {
        return Logf(LevelInfo, format, std::forward<A>(args)...);
    }
    template <class... A>
    Status Warningf(fmt::format_string<A...> format, A&&... args) {
        return Logf(LevelWarning, format, std::forward<A>(args)...);
    }
    template <class... A>
    Status Errorf(fmt::format_string<A...> format, A&&... args) {
        return Logf(LevelError, format, std::forward<A>(args)...);
    }
    // Writes an error line, then ends the process with status 1, written or not.
    template <class... A>
    [[noreturn]] void Fatalf(fmt::format_string<A...> format, A&&... args) {
        (void)Logf(LevelError, format, std::forward<A>(args)...);
        exitFatal();
    }

private:
    [[noreturn]] static void exitFatal();
};

// A new logger writing to standard output at minimum level info.
std::shared_ptr<Logger> NewLogger();
std::shared_ptr<Logger> NewLogger(std::shared_ptr<Writer> writer, Level minlevel);

}  // namespace quillpost::log
