/*
 * Checks the command-line option parser against the application's own option set: the usage
 * listing it writes to stderr, the program name in its header, which argument forms parse and what
 * is left over, the error messages, help handling, list and integer options, and the exit statuses
 * of Parse. Most tests capture stderr around the parse and compare the whole text, so extra or
 * missing output fails them. TryParse returns an outcome value, while Parse ends the process, with
 * status 2 on an error and 0 on help.
 */
#include "flag/flag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillpost::flag {
namespace {

// The application's own option set, so that the listing and the messages are checked
// against the options users actually type.
struct appFlags {
    bool debug = false;
    bool version = false;
    std::string config;
    std::string log;
    // The program path given here becomes the header of the usage listing; the constructor body
    // below registers each field by its address.
    FlagSet set{"/usr/bin/quillpost"};
    appFlags() {
        set.Bool(&debug, "debug", false, "enable debug logging");
        set.Bool(&version, "version", false, "print version and exit");
        set.String(&config, "config", "config.json", "configuration file path (required)");
        set.String(&log, "log", "", "log file path");
    }
};

// Options are listed by name, not in the order they were registered, so config comes first. Only
// config shows a default: log's default is empty and the booleans' defaults are false.
const char* const kUsage =
    "Usage of /usr/bin/quillpost:\n"
    "  -config string\n"
    "    \tconfiguration file path (required) (default \"config.json\")\n"
    "  -debug\n"
    "    \tenable debug logging\n"
    "  -log string\n"
    "    \tlog file path\n"
    "  -version\n"
    "    \tprint version and exit\n";

TEST(FlagSet, UsageListingIsExact) {
    appFlags f;
    testing::internal::CaptureStderr();
    f.set.Usage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kUsage);
}

// The header names the program path exactly as received, even an empty one; only a
// process without any argument vector gets the bare "Usage:".
TEST(FlagSet, UsageHeaderNamesTheProgramAsReceived) {
    // nullopt stands for a process without any argument vector, which differs from an empty
    // program name.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"my prog", "Usage of my prog:\n"},
        {"", "Usage of :\n"},
        {std::nullopt, "Usage:\n"},
    };
    for (const auto& [program, header] : cases) {
        FlagSet set(program);
        testing::internal::CaptureStderr();
        set.Usage();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), header);
    }
}

TEST(FlagSet, ListAndIntOptionsInListing) {
    std::vector<std::string> to;
    int n = 0;
    bool v = false;
    FlagSet set("send");
    set.StringList(&to, "to", "recipient");
    set.Int(&n, "n", 3, "count");
    set.Bool(&v, "v", true, "verbose");
    testing::internal::CaptureStderr();
    set.PrintDefaults();
    // A list option shows "value" and no default, and an int option shows "int" with its default.
    // A one-letter boolean puts its help on the same line after a tab.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  -n int\n    \tcount (default 3)\n"
              "  -to value\n    \trecipient\n"
              "  -v\tverbose (default true)\n");
}

struct okCase {
    std::vector<std::string> args;
    bool debug;
    std::string config;
    std::vector<std::string> rest;
};

TEST(FlagSet, AcceptedSyntax) {
    // Later values override earlier ones, and an option that needs a value takes the next argument
    // even if it looks like a flag. The first non-option, including a lone "-", stops parsing and
    // stays in Args(). A "--" also stops parsing but is dropped.
    const okCase cases[] = {
        {{}, false, "config.json", {}},
        {{"-debug"}, true, "config.json", {}},
        {{"--debug"}, true, "config.json", {}},
        {{"-debug=false"}, false, "config.json", {}},
        {{"-debug=T", "-debug=0"}, false, "config.json", {}},
        {{"-config=/etc/q.json"}, false, "/etc/q.json", {}},
        {{"--config", "/etc/q.json"}, false, "/etc/q.json", {}},
        {{"-config="}, false, "", {}},
        {{"-config", "-debug"}, false, "-debug", {}},
        {{"-config=a=b"}, false, "a=b", {}},
        {{"-config=a", "-config=b"}, false, "b", {}},
        {{"run", "-debug"}, false, "config.json", {"run", "-debug"}},
        {{"-", "-debug"}, false, "config.json", {"-", "-debug"}},
        {{"--", "-debug"}, false, "config.json", {"-debug"}},
        {{"-debug", "--", "x"}, true, "config.json", {"x"}},
    };
    for (const auto& c : cases) {
        appFlags f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.set.TryParse(c.args), ParseOutcome::Ok);
        // A successful parse writes nothing to stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(f.debug, c.debug) << testing::PrintToString(c.args);
        EXPECT_EQ(f.config, c.config) << testing::PrintToString(c.args);
        EXPECT_EQ(f.set.Args(), c.rest) << testing::PrintToString(c.args);
    }
}

// Each error prints one message and then the full usage listing. Parsing stops at the first error,
// so in the last case the later "-log" without a value is never reported.
TEST(FlagSet, ErrorsPrintMessageThenUsage) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-x"}, "flag provided but not defined: -x\n"},
        {{"--nope=1"}, "flag provided but not defined: -nope\n"},
        {{"---x"}, "bad flag syntax: ---x\n"},
        {{"-=x"}, "bad flag syntax: -=x\n"},
        {{"--=x"}, "bad flag syntax: --=x\n"},
        {{"-config"}, "flag needs an argument: -config\n"},
        {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error\n"},
        {{"-debug="}, "invalid boolean value \"\" for -debug: parse error\n"},
        {{"-debug", "-x", "-log"}, "flag provided but not defined: -x\n"},
    };
    for (const auto& [args, msg] : cases) {
        appFlags f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.set.TryParse(args), ParseOutcome::BadSyntax);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), msg + kUsage);
    }
}

TEST(FlagSet, HelpPrintsUsageOnly) {
    // Help is recognized with one or two dashes and prints the usage listing with no message in
    // front of it.
    for (const char* h : {"-h", "-help", "--help", "--h"}) {
        appFlags f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.set.TryParse({h}), ParseOutcome::Help);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kUsage);
    }
}

TEST(FlagSet, ListCollectsEveryValueAndIntParses) {
    std::vector<std::string> to;
    int n = 0;
    FlagSet set("send");
    // Usage is replaced with a no-op, so the error cases below print only their message lines.
    set.Usage = [] {};
    set.StringList(&to, "to", "recipient");
    set.Int(&n, "n", 0, "count");
    // Repeating -to appends each value, and "0x10" is read as hexadecimal, giving 16.
    EXPECT_EQ(set.TryParse({"-to", "a@x", "-to=b@x", "-n", "0x10"}), ParseOutcome::Ok);
    EXPECT_EQ(to, (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(n, 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set.TryParse({"-n", "12z"}), ParseOutcome::BadSyntax);
    // The value is too large for an int, so it fails with "value out of range" rather than "parse
    // error".
    EXPECT_EQ(set.TryParse({"-n=99999999999"}), ParseOutcome::BadSyntax);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "invalid value \"12z\" for flag -n: parse error\n"
              "invalid value \"99999999999\" for flag -n: value out of range\n");
}

TEST(FlagSet, ParseExitStatuses) {
    // EXPECT_EXIT runs the block in a child process and matches the pattern against that child's
    // stderr.
    EXPECT_EXIT(
        {
            appFlags f;
            f.set.Parse({"-x"});
        },
        testing::ExitedWithCode(2), "flag provided but not defined: -x");
    EXPECT_EXIT(
        {
            appFlags f;
            f.set.Parse({"-help"});
        },
        testing::ExitedWithCode(0), "Usage of /usr/bin/quillpost:");
}

}  // namespace
}  // namespace quillpost::flag
