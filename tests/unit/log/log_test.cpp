#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillpost::log {
namespace {

// Records every write as one element, so a test sees exactly how lines were handed over.
class recorder : public Writer {
public:
    Status Write(std::string_view b) override {
        writes.emplace_back(b);
        return {};
    }
    std::vector<std::string> writes;
};

class failing : public Writer {
public:
    Status Write(std::string_view) override { return Fail("disk full"); }
};

TEST(Logger, LevelsAgainstMinimum) {
    struct Case {
        Level min;
        Level line;
        bool written;
    } cases[] = {
        {LevelInfo, LevelDebug, false},   {LevelInfo, LevelInfo, true},
        {LevelInfo, LevelWarning, true},  {LevelInfo, LevelError, true},
        {LevelDebug, LevelDebug, true},   {LevelDebug, Level(5), true},
        {LevelInfo, Level(5), false},     {Level(31), LevelError, false},
        {Level(31), Level(255), true},
    };
    for (const auto& c : cases) {
        auto rec = std::make_shared<recorder>();
        auto lg = NewLogger(rec, c.min);
        EXPECT_TRUE(lg->Logf(c.line, "x"));
        EXPECT_EQ(rec->writes.size(), c.written ? 1u : 0u)
            << int(c.min.Value()) << " " << int(c.line.Value());
    }
}

TEST(Logger, LineFormatIsOneWrite) {
    auto rec = std::make_shared<recorder>();
    auto lg = NewLogger(rec, LevelDebug);
    ASSERT_TRUE(lg->Warningf("RELAY FAIL: IP {} is not allowed", "192.0.2.7"));
    ASSERT_TRUE(lg->Logf(Level(5), "odd"));
    ASSERT_TRUE(lg->Infof("ends in newline\n"));
    ASSERT_EQ(rec->writes.size(), 3u);
    std::regex line(
        R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})\]\[warning\] RELAY FAIL: IP 192\.0\.2\.7 is not allowed\n)");
    EXPECT_TRUE(std::regex_match(rec->writes[0], line)) << rec->writes[0];
    EXPECT_NE(rec->writes[1].find("][general] odd\n"), std::string::npos);
    EXPECT_TRUE(rec->writes[2].ends_with("ends in newline\n\n"));
}

TEST(Logger, WriterErrorIsReturned) {
    auto lg = NewLogger(std::make_shared<failing>(), LevelInfo);
    auto st = lg->Errorf("{}", "boom");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "disk full");
    EXPECT_TRUE(lg->Debugf("dropped lines report nothing"));
}

TEST(Logger, TimeStampZone) {
    struct Case {
        const char* tz;
        const char* suffix;
    } cases[] = {{"UTC0", "Z]"}, {"EST5", "-05:00]"}, {"IST-5:30", "+05:30]"}};
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        auto rec = std::make_shared<recorder>();
        NewLogger(rec, LevelInfo)->Infof("t");
        auto w = rec->writes.at(0);
        EXPECT_EQ(w.substr(1, w.find(']')).substr(19), c.suffix) << w;
    }
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(Logger, TeeStopsAfterFirstFailure) {
    auto second = std::make_shared<recorder>();
    auto tee = TeeWriter(std::make_shared<failing>(), second);
    EXPECT_FALSE(tee->Write("x"));
    EXPECT_TRUE(second->writes.empty());
    auto first = std::make_shared<recorder>();
    EXPECT_TRUE(TeeWriter(first, second)->Write("y"));
    EXPECT_EQ(first->writes.size(), 1u);
    EXPECT_EQ(second->writes.size(), 1u);
}

// Standard output may be a pipe that another process made non-blocking: a full pipe
// must make the line wait for the reader, not drop it.
TEST(Logger, FullNonBlockingPipeWaitsForTheReader) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    std::string filler(4096, 'f');
    std::size_t queued = 0;
    for (ssize_t n; (n = ::write(fds[1], filler.data(), filler.size())) > 0;)
        queued += static_cast<std::size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
    });
    const std::string line = "[t][warning] RELAY FAIL: x\n";
    EXPECT_TRUE(FdWriter(fds[1])->Write(line));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got.size(), queued + line.size());
    EXPECT_TRUE(got.ends_with(line));
}

// Reads everything from fd until end of file.
std::string readAll(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// A reader that stalls (a journal or pipe reader that has stopped) must not stop the
// threads that log: their lines wait in the writer's backlog, and when the reader comes
// back every line arrives whole and in order.
TEST(Logger, StalledReaderHoldsUpNoWriterAndLosesNoLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string filler(::fcntl(fds[1], F_GETPIPE_SZ), 'f');
    ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    std::atomic<bool> written{false};
    bool writerWaited = false;
    std::string got;
    std::thread reader([&] {
        // Reads anyway after a long while, so a writer that does block fails the test
        // below instead of hanging it.
        for (int i = 0; i < 1000 && !written; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writerWaited = !written;
        got = readAll(fds[0]);
    });
    std::string want;
    {
        auto lg = NewLogger(FdWriter(fds[1]), LevelInfo);
        auto trace = FdWriter(fds[1]);
        for (int i = 0; i < 2000; ++i) {
            (void)lg->Infof("RELAY OK: line {} {}", i,
                            std::string(static_cast<std::size_t>(i % 300), 'x'));
            (void)trace->Write("");  // a second writer on the same pipe, no bytes
        }
        written = true;
        Flush();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_FALSE(writerWaited);
    ASSERT_TRUE(got.starts_with(filler));
    std::istringstream lines(got.substr(filler.size()));
    std::string line;
    int n = 0;
    const std::regex shape(R"(\[[^\]]+\]\[info\] RELAY OK: line (\d+) (x*))");
    for (; std::getline(lines, line); ++n) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        ASSERT_EQ(std::stoi(m[1]), n);
        ASSERT_EQ(m[2].length(), n % 300);
    }
    EXPECT_EQ(n, 2000);
}

// The backlog is bounded: with the reader stalled for good, a writer that keeps logging
// is held at the bound instead of growing the process without limit.
TEST(Logger, BacklogStopsGrowingAtItsBound) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string line = std::string(1023, 'y') + "\n";
    constexpr std::size_t kLines = 12 * 1024;  // 12 MiB, three times the bound
    std::atomic<std::size_t> handed{0};
    std::thread writer([&] {
        auto out = FdWriter(fds[1]);
        for (std::size_t i = 0; i < kLines; ++i) {
            (void)out->Write(line);
            handed += line.size();
        }
        Flush();
    });
    for (std::size_t last = SIZE_MAX; handed != last && handed < kLines * line.size();) {
        last = handed;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_LT(handed, kLines * line.size());
    const std::string got = [&] {
        std::string all;
        char buf[65536];
        while (all.size() < kLines * line.size()) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }();
    writer.join();
    ::close(fds[1]);
    ::close(fds[0]);
    EXPECT_EQ(got.size(), kLines * line.size());
    EXPECT_EQ(got.find_first_not_of(line), std::string::npos);
}

TEST(LoggerDeathTest, FatalExitsOneEvenWhenFiltered) {
    auto fatal = [] {
        auto lg = NewLogger(FdWriter(2), Level(31));
        lg->Fatalf("{}", "gone");
    };
    EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "");
    auto fatalWritten = [] {
        auto lg = NewLogger(FdWriter(2), LevelInfo);
        lg->Fatalf("key {}", "mismatch");
    };
    EXPECT_EXIT(fatalWritten(), ::testing::ExitedWithCode(1), R"(\]\[error\] key mismatch)");
}

TEST(Quote, EscapesLikeTheLogFormat) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"scanner", R"("scanner")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\r\n", R"("tab\there\r\n")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff\xc3", R"("bad\xff\xc3")"},
        {"\xc2\x85", R"("\u0085")"},
        {"\xe2\x80\x8b", R"("\u200b")"},
        // Spaces other than ASCII's, bidi and other format marks, unassigned code points
        // and private use: escaped. Letters and symbols outside the BMP: shown.
        {"a\xe1\x9a\x80" "b", R"("a\u1680b")"},
        {"\xd8\x9c", R"("\u061c")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xcd\xb8", R"("\u0378")"},
        {"\xee\x80\x80", R"("\ue000")"},
        {"\xe2\x80\xae", R"("\u202e")"},
        {"\xf0\x9f\x93\xa7 \xe4\xb8\xad", "\"\xf0\x9f\x93\xa7 \xe4\xb8\xad\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(Quote, List) {
    EXPECT_EQ(List({}), "[]");
    EXPECT_EQ(List({"a@x", "b@y"}), "[a@x b@y]");
}

// The system's reasons read as the tail of one line after the step that failed; a name
// in capitals keeps its case.
TEST(SystemText, LowerInitialExceptForNames) {
    EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
    EXPECT_EQ(SystemText(std::make_error_code(std::errc::no_such_file_or_directory)),
              "no such file or directory");
    EXPECT_EQ(SystemText("Host not found (authoritative)"), "host not found (authoritative)");
    EXPECT_EQ(SystemText("SSL routines failed"), "SSL routines failed");
    EXPECT_EQ(SystemText("wrong version number"), "wrong version number");
    EXPECT_EQ(SystemText("X"), "x");
    EXPECT_EQ(SystemText(""), "");
}

}  // namespace
}  // namespace quillpost::log
