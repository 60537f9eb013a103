/*
 * Checks how the relay loads its configuration. decodeConfig turns JSON text into the server and
 * client settings, or into an error whose text names the key path and the kind of value it found.
 * LoadConfigFile adds the file step and the parsing of allowed networks on top of that. The decode
 * cases fix the rules for case-folded and repeated keys, nulls, numbers out of range, escapes and
 * deep nesting, and they require that errors never echo the input. Further tests pin parseCIDR,
 * checkAllowedNetwork's matching of IPv4 and IPv4-mapped IPv6 clients, cleanPath, splitHostPort
 * and the record form of the command-line flags.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app.h"

namespace quillpost::app {
namespace {

// One row of the table: the input text, plus either nullptr (decoding must succeed) or a piece of
// the expected error text. The piece is matched with find, so only a substring has to agree.
struct decodeCase {
    const char* json;
    const char* err;  // expected error text (substring); nullptr: loads
};

TEST(Config, DecodeRules) {
    // The rows show that only the first JSON value is read: text after a complete value, even a
    // second object or garbage, is ignored. A null top level or a null section loads as defaults.
    // A port must be an integer JSON number from 0 to 65535, and 5e2 and 25.0 are refused even
    // though their values are whole. Numbers past a double's range are skipped under unknown keys,
    // accepted for timeout, and refused for port.
    const decodeCase cases[] = {
        {"{}", nullptr},
        {"null", nullptr},
        {"{} {\"smtp_server\": 5}", nullptr},
        {"{}garbage", nullptr},
        {"{\"smtp_server\": {\"max_size\": 10, \"addr\": \":25\"}, \"x\": [1]}", nullptr},
        {"{\"smtp_server\": null, \"smtp_client\": {\"port\": null, \"ssl\": null}}", nullptr},
        {"", "parse error at line 1, column 1"},
        {"   ", "parse error"},
        {"{\"smtp_server\": ", "parse error"},
        {"[1]", "expected a JSON object at the top level, got array"},
        {"{\"smtp_server\": []}", "smtp_server: expected an object, got array"},
        {"{\"smtp_server\": {\"addr\": 25}}", "smtp_server.addr: expected a string, got number"},
        {"{\"smtp_server\": {\"auth_required\": \"true\"}}",
         "smtp_server.auth_required: expected true or false, got string"},
        {"{\"smtp_server\": {\"allowed_networks\": {}}}",
         "smtp_server.allowed_networks: expected an array, got object"},
        {"{\"smtp_server\": {\"allowed_users\": [null, {\"username\": 1}]}}",
         "smtp_server.allowed_users[1].username: expected a string, got number"},
        {"{\"smtp_client\": {\"port\": \"587\"}}",
         "smtp_client.port: expected a whole number from 0 to 65535"},
        {"{\"smtp_client\": {\"port\": 65536}}", "smtp_client.port: expected a whole number"},
        {"{\"smtp_client\": {\"port\": -1}}", "smtp_client.port: expected a whole number"},
        {"{\"smtp_client\": {\"port\": 25.5}}", "smtp_client.port: expected a whole number"},
        {"{\"smtp_client\": {\"port\": 5e2}}", "smtp_client.port: expected a whole number"},
        {"{\"smtp_client\": {\"port\": 25.0}}", "smtp_client.port: expected a whole number"},
        // Numbers beyond a double's range are still JSON: skipped where unknown, the wrong
        // kind of number where a setting wants one.
        {"{\"x\": 1e999, \"y\": [-1E+400, 9e308, 1.5e99999], \"smtp_server\": {}}", nullptr},
        {"{\"smtp_client\": {\"timeout\": -1e400}}", nullptr},
        {"{\"smtp_client\": {\"port\": 1e999}}", "smtp_client.port: expected a whole number"},
        {"{\"x\": 1e999, \"smtp_server\": {\"addr\": 25}}",
         "smtp_server.addr: expected a string, got number"},
        {"{\"x\": 1e999 \"y\": 1}", "parse error at line 1, column 15"},
        // The place of a fault is named, never the text before it: that may be a secret.
        {"{\"smtp_client\": {\"password\": \"PW-SECRET\\w\"}}",
         "parse error at line 1, column 41: syntax error while parsing value - invalid string: "
         "forbidden character after backslash"},
        {"{\"smtp_client\": {\"password\": \"PW-SECRET", "parse error at line 1"},
    };
    // Each case is decoded on its own. For the failing rows the loop asserts the substring, then
    // the absence of the library's exception prefix and of any piece of the password text.
    for (const auto& c : cases) {
        auto cfg = decodeConfig(c.json);
        if (c.err == nullptr) {
            EXPECT_TRUE(cfg.has_value()) << c.json << ": " << cfg.error().text;
        } else {
            ASSERT_FALSE(cfg.has_value()) << c.json;
            EXPECT_NE(cfg.error().text.find(c.err), std::string::npos)
                << c.json << ": " << cfg.error().text;
            // The JSON library's own exception tag must never reach the text, so parser errors are
            // reworded before decodeConfig returns them.
            EXPECT_EQ(cfg.error().text.find("[json.exception"), std::string::npos);
            EXPECT_EQ(cfg.error().text.find("SECRET"), std::string::npos) << cfg.error().text;
        }
    }
}

// A value nested far deeper than any key of the file (here under a key the relay does
// not know) is skipped like any unknown value, not a reason to run out of stack.
TEST(Config, DeeplyNestedUnknownValueIsSkipped) {
    // The value is 200000 nested arrays under an unknown key. The smtp_server member after it must
    // still be read, which shows that skipping resumes just past the final closing bracket.
    const std::size_t depth = 200000;
    std::string text = "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') +
                       ", \"smtp_server\": {\"addr\": \"127.0.0.1:2525\"}, \"y\": 1}";
    auto cfg = decodeConfig(text);
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(cfg->SMTPServerConfig.Addr, "127.0.0.1:2525");
}

// Half a surrogate pair is a JSON escape too; it reads as the replacement character
// U+FFFD, and everything else in the text stays as written.
TEST(Config, LoneSurrogateEscapesReadAsReplacementCharacter) {
    // The UTF-8 bytes of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* escaped;
        std::string text;
    } cases[] = {
        {R"(a\ud800b)", "a" + fffd + "b"},
        {R"(\udc00)", fffd},
        {R"(\uD800\u0041)", fffd + "A"},
        {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
        {R"(\ud83d\ude00 \\ud800)", "\xF0\x9F\x98\x80 \\ud800"},
    };
    for (const auto& c : cases) {
        auto cfg = decodeConfig(std::string(R"({"x": 1e999, "smtp_server": {"hostname": ")") +
                                c.escaped + R"("}, "smtp_client": {"password": "p\udfff"}})");
        ASSERT_TRUE(cfg) << c.escaped << ": " << cfg.error().text;
        EXPECT_EQ(cfg->SMTPServerConfig.Hostname, c.text) << c.escaped;
        EXPECT_EQ(cfg->SMTPClientConfig.Password, "p" + fffd);
    }
}

TEST(Config, DecodesEveryKeyWithCaseFoldingAndEscapes) {
    auto cfg = decodeConfig(R"({
        "Smtp_Server": {"ADDR": "127.0.0.1:2525", "hostname": "relay.test",
            "tls_cert_path": "c.pem", "TLS_KEY_PATH": "k.pem", "auth_required": true,
            "allowed_users": [{"username": "scan\u00e9r", "password_hash": "$2b$x"}, null],
            "allowed_networks": ["10.0.0.0/8"]},
        "smtp_client": {"host": "up.test", "PORT": 1, "port": 587, "ssl": true, "tls": true,
            "insecure_skip_verify": true, "username": "relay", "password": "p\"w"}})");
    ASSERT_TRUE(cfg) << cfg.error().text;
    const auto& s = cfg->SMTPServerConfig;
    EXPECT_EQ(s.Addr, "127.0.0.1:2525");
    EXPECT_EQ(s.Hostname, "relay.test");
    EXPECT_EQ(s.TLSCertPath, "c.pem");
    EXPECT_EQ(s.TLSKeyPath, "k.pem");
    EXPECT_TRUE(s.AuthRequired);
    // A null entry in allowed_users stays in the list as an empty optional, so it counts toward
    // the size.
    ASSERT_EQ(s.AllowedUsers.size(), 2u);
    ASSERT_TRUE(s.AllowedUsers[0]);
    EXPECT_EQ(s.AllowedUsers[0]->Username, "scan\xc3\xa9r");
    EXPECT_FALSE(s.AllowedUsers[1]);  // null stays an entry without a record
    EXPECT_EQ(s.AllowedNetworks, std::vector<std::string>{"10.0.0.0/8"});
    const auto& c = cfg->SMTPClientConfig;
    EXPECT_EQ(c.Host, "up.test");
    EXPECT_EQ(c.Port, 587);  // the last of the two spellings wins
    EXPECT_TRUE(c.SSL && c.TLS && c.InsecureSkipVerify);
    EXPECT_EQ(c.Username, "relay");
    EXPECT_EQ(c.Password, "p\"w");
}

// Members are decoded in the order of the file, each occurrence of a repeated key in
// turn: the last value wins, a repeated object adds to the first, and a wrong type is
// an error wherever it stands.
TEST(Config, RepeatedKeyKeepsLastValue) {
    // All three spellings fold to the one member, and each later occurrence overwrites the earlier
    // one.
    auto cfg = decodeConfig(R"({"smtp_server": {"Addr": ":1", "addr": ":2", "ADDR": ":3"}})");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->SMTPServerConfig.Addr, ":3");

    cfg = decodeConfig(R"({"smtp_server": {"addr": ":1", "ADDR": ":2", "addr": ":3"}})");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->SMTPServerConfig.Addr, ":3");

    // A second smtp_server object merges into the first instead of replacing it, so addr from the
    // first survives beside hostname from the second.
    cfg = decodeConfig(R"({"smtp_server": {"addr": ":1"}, "smtp_server": {"hostname": "h"}})");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->SMTPServerConfig.Addr, ":1");
    EXPECT_EQ(cfg->SMTPServerConfig.Hostname, "h");

    // A later null leaves a text as it was but empties a list: a null list is an
    // empty one, so the bad entry before it is gone.
    cfg =
        decodeConfig(R"({"smtp_server": {"addr": ":1", "addr": null, "allowed_networks": ["bad"],)"
                     R"( "allowed_networks": null}})");
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(cfg->SMTPServerConfig.Addr, ":1");
    EXPECT_TRUE(cfg->SMTPServerConfig.AllowedNetworks.empty());

    // The bad first port fails the load even though a valid one follows, because each occurrence
    // is checked as it is reached.
    cfg = decodeConfig(R"({"smtp_client": {"port": "x", "port": 25}})");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text, "smtp_client.port: expected a whole number from 0 to 65535");
}

// Letter case is folded as Unicode folds it: the long s and the Kelvin sign are an s and
// a k; other non-ASCII letters match nothing.
TEST(Config, KeysFoldLikeUnicode) {
    auto cfg = decodeConfig(
        "{\"\u017fmtp_server\": {\"addr\": \":1\", \"tls_\u212aey_path\": \"k.pem\", "
        "\"hostn\u00e1me\": \"x\", \"\u0131addr\": \":2\"}}");
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(cfg->SMTPServerConfig.Addr, ":1");
    EXPECT_EQ(cfg->SMTPServerConfig.TLSKeyPath, "k.pem");
    EXPECT_EQ(cfg->SMTPServerConfig.Hostname, "");
}

// Gives each test a fresh directory from mkdtemp and removes it with rm -rf in TearDown. write
// creates a file there and returns its full path.
class ConfigFile : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/qp-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + "/" + name;
        // The temporary ofstream is flushed and closed at the end of the statement, so the file is
        // complete before its path is returned.
        std::ofstream(p) << text;
        return p;
    }
};

// Each failing step has its own prefix: opening, decoding, and parsing allowed networks. A
// directory opens fine but fails at the read, and the network step reports the first entry that is
// not in CIDR form.
TEST_F(ConfigFile, LoadErrorsNameTheStep) {
    auto missing = LoadConfigFile(dir + "/nope.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Could not open configuration file for reading: open " + dir +
                                        "/nope.json: no such file or directory");

    auto asDir = LoadConfigFile(dir);
    ASSERT_FALSE(asDir);
    EXPECT_EQ(asDir.error().text,
              "Could not decode configuration: read " + dir + ": is a directory");

    auto empty = LoadConfigFile(write("empty.json", ""));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text.starts_with("Could not decode configuration: parse error"))
        << empty.error().text;

    auto cidr = LoadConfigFile(
        write("net.json", R"({"smtp_server": {"allowed_networks": ["10.0.0.0/8", "10.0.0.1"]}})"));
    ASSERT_FALSE(cidr);
    EXPECT_EQ(cidr.error().text,
              "Could not parse SMTP server allowed networks: invalid CIDR address: 10.0.0.1");

    auto ok = LoadConfigFile(write("ok.json", R"({"smtp_server": {"allowed_networks":
        ["10.1.2.3/8"]}} trailing junk)"));
    ASSERT_TRUE(ok) << ok.error().text;
    ASSERT_EQ(ok->SMTPServerConfig.allowedNetworks.size(), 1u);
    EXPECT_EQ(ok->SMTPServerConfig.allowedNetworks[0].IP[0], 10);
    EXPECT_EQ(ok->SMTPServerConfig.allowedNetworks[0].IP[1], 0);  // host bits cleared
}

TEST(Networks, ParseCIDR) {
    // The prefix length may have leading zeros but no sign, must fit the family (up to 32 or 128),
    // and must not overflow. The address must be plain dotted IPv4 without leading-zero octets, or
    // IPv6 without brackets or a zone.
    const std::pair<const char*, bool> cases[] = {
        {"0.0.0.0/0", true},
        {"::/0", true},
        {"10.0.0.0/32", true},
        {"10.0.0.0/08", true},
        {"10.0.0.0/0024", true},
        {"10.0.0.0/99999999999999999999999", false},
        {"2001:db8::/128", true},
        {"::ffff:192.0.2.0/120", true},
        {"10.0.0.1", false},
        {"10.0.0.0/33", false},
        {"2001:db8::/129", false},
        {"10.0.0.0/", false},
        {"10.0.0.0/+8", false},
        {"10.0.0.0/-1", false},
        {"/8", false},
        {"10.0.0/8", false},
        {"010.0.0.0/8", false},
        {"[::1]/128", false},
        {"fe80::1%eth0/64", false},
        {"host/8", false},
        {"10.0.0.0/8/8", false},
        {"10.0.0.0 /8", false},
    };
    for (const auto& [text, ok] : cases) {
        auto n = parseCIDR(text);
        EXPECT_EQ(n.has_value(), ok) << text;
        // The error text is checked only when both expectation and result say the input is bad. A
        // wrong acceptance is already reported by the line above.
        if (!ok && !n) {
            EXPECT_EQ(n.error().text, std::string("invalid CIDR address: ") + text);
        }
    }
    // /33 keeps 33 bits: bytes 0 to 3 whole and the top bit of byte 4, so 0xff there becomes 0x80
    // and every later byte is 0. Len 16 shows an IPv6 network is held as 16 bytes.
    auto n = parseCIDR("2001:db8:ffff::1/33");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Len, 16u);
    EXPECT_EQ(n->IP[4], 0x80);  // 0xff with seven host bits cleared
    EXPECT_EQ(n->IP[5], 0);
    EXPECT_EQ(n->IP[15], 0);
}

TEST(Networks, CheckAllowedNetwork) {
    struct tc {
        std::vector<std::string> nets;
        const char* ip;
        bool allowed;
        bool err = false;
    };
    const tc cases[] = {
        {{"192.0.2.0/24"}, "192.0.2.200", true},
        {{"192.0.2.0/24"}, "::ffff:192.0.2.200", true},
        {{"192.0.2.0/24"}, "::ffff:c000:2c8", true},  // mapped, written in hex
        {{"192.0.2.0/24"}, "192.0.3.1", false},
        {{"192.0.2.0/24"}, "2001:db8::1", false},
        {{"192.0.2.0/24"}, "unknown", false, true},
        {{"192.0.2.0/24"}, "", false, true},
        {{"192.0.2.0/24"}, "[::1]", false, true},
        {{"192.0.2.0/24"}, "fe80::1%eth0", false, true},
        {{"192.0.2.0/24"}, "192.0.2.1:25", false, true},
        {{}, "192.0.2.1", false},
        {{"0.0.0.0/0"}, "::ffff:10.1.1.1", true},
        {{"0.0.0.0/0"}, "::1", false},
        {{"::/0"}, "10.1.1.1", false},
        {{"::/0"}, "2001:db8::1", true},
        {{"::ffff:192.0.2.0/120"}, "192.0.2.9", true},
        {{"::ffff:192.0.2.0/120"}, "192.0.3.9", false},
        {{"::ffff:0.0.0.0/80"}, "192.0.2.9", false},  // the mask clears the mapping marker
        {{"::ffff:0.0.0.0/80"}, "::1", true},
        {{"::ffff:0.0.0.0/96"}, "10.1.1.1", true},  // the marker kept: every IPv4 client
        {{"::ffff:0.0.0.0/96"}, "::1", false},
        {{"10.0.0.0/8", "2001:db8::/32"}, "2001:db8:1::5", true},
        {{"2001:db8::/32", "10.0.0.0/8"}, "10.9.9.9", true},
    };
    for (const auto& c : cases) {
        // A fresh config per case. parseAllowedNetworks is called first, as the Relay fixture also
        // does, so the parsed list exists when checkAllowedNetwork runs.
        smtpServerConfig s;
        s.AllowedNetworks = c.nets;
        ASSERT_TRUE(s.parseAllowedNetworks());
        auto r = s.checkAllowedNetwork(c.ip);
        if (c.err) {
            ASSERT_FALSE(r) << c.ip;
            EXPECT_EQ(r.error().text, "invalid client IP address");
        } else {
            ASSERT_TRUE(r) << c.ip;
            EXPECT_EQ(*r, c.allowed) << c.ip << " in " << testing::PrintToString(c.nets);
        }
    }
}

TEST(Paths, CleanAndSplit) {
    // Cleaning is purely lexical. Dot segments, repeated slashes and a trailing slash go away, ..
    // above the root stays at the root while a relative path keeps its leading .., and empty text
    // becomes ".".
    const std::pair<const char*, const char*> clean[] = {
        {"/etc/sub/../q.json", "/etc/q.json"},
        {"/etc/./q.json", "/etc/q.json"},
        {"//a//b/", "/a/b"},
        {"/../..", "/"},
        {"a/../../b", "../b"},
        {"", "."},
    };
    for (const auto& [in, out] : clean) EXPECT_EQ(cleanPath(in), out) << in;

    struct sc {
        const char* in;
        const char* host;  // nullptr: error
    };
    // Brackets around the host are removed and a zone inside them is kept, and an empty host is
    // allowed. A host with colons but no brackets, a missing port, or a stray or misplaced bracket
    // is an error.
    const sc split[] = {
        {"192.0.2.7:25", "192.0.2.7"},
        {"[::1]:587", "::1"},
        {"[fe80::1%eth0]:25", "fe80::1%eth0"},
        {":25", ""},
        {"::1:25", nullptr},
        {"192.0.2.7", nullptr},
        {"[::1]", nullptr},
        {"[::1]x:25", nullptr},
        {"[::1:25", nullptr},
        {"a]:25", nullptr},
    };
    for (const auto& c : split) {
        auto r = splitHostPort(c.in);
        if (c.host == nullptr) {
            EXPECT_FALSE(r) << c.in;
        } else {
            ASSERT_TRUE(r) << c.in << ": " << r.error().text;
            EXPECT_EQ(r->first, c.host);
        }
    }
    EXPECT_EQ(splitHostPort("192.0.2.7").error().text,
              "address 192.0.2.7: missing port in address");
}

TEST(Flags, RecordForm) {
    cmdFlags f;
    f.debug = true;
    f.configPath = "/etc/q.json";
    // Every field appears as name:value in this fixed order, booleans as true or false, and empty
    // strings as nothing after the colon.
    EXPECT_EQ(formatFlags(f), "{debug:true version:false configPath:/etc/q.json logPath: action:}");
}

}  // namespace
}  // namespace quillpost::app
