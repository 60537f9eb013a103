#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <streambuf>

namespace quillpost::app {

using json = nlohmann::ordered_json;

namespace {

// ---- decoding -------------------------------------------------------------------

// Keys are matched the way Unicode folds letter case; the field names are ASCII, and
// the only other characters that fold to ASCII letters are the long s (U+017F) and the
// Kelvin sign (U+212A).
bool equalFold(std::string_view field, std::string_view key) {
    size_t k = 0;
    for (char f : field) {
        const auto lf = static_cast<char>(std::tolower(static_cast<unsigned char>(f)));
        if (k < key.size() && std::tolower(static_cast<unsigned char>(key[k])) == lf &&
            static_cast<unsigned char>(key[k]) < 0x80) {
            ++k;
        } else if (lf == 's' && key.substr(k, 2) == "\xC5\xBF") {
            k += 2;
        } else if (lf == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
            k += 3;
        } else {
            return false;
        }
    }
    return k == key.size();
}

// Index of the field a key names: the exact spelling wins over one that differs only
// in letter case; -1 for a key that names no field.
int matchKey(std::string_view key, std::span<const std::string_view> fields) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == key) return static_cast<int>(i);
    for (size_t i = 0; i < fields.size(); ++i)
        if (equalFold(fields[i], key)) return static_cast<int>(i);
    return -1;
}

std::unexpected<Error> typeError(const std::string& path, std::string_view want, const json& v) {
    return Fail(fmt::format("{}: expected {}, got {}", path, want, v.type_name()));
}

Status decodeString(const json& v, std::string& out, const std::string& path) {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError(path, "a string", v);
    out = v.get_ref<const std::string&>();
    return {};
}

Status decodeBool(const json& v, bool& out, const std::string& path) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return typeError(path, "true or false", v);
    out = v.get<bool>();
    return {};
}

// The parser reads "587" as an unsigned number, "-1" as a signed one and "25.5" or
// "5e2" as floating point: only the first kind is a port.
Status decodePort(const json& v, uint16_t& out, const std::string& path) {
    if (v.is_null()) return {};
    if (!v.is_number_unsigned() ||
        v.get<json::number_unsigned_t>() > std::numeric_limits<uint16_t>::max())
        return Fail(path + ": expected a whole number from 0 to 65535");
    out = static_cast<uint16_t>(v.get<json::number_unsigned_t>());
    return {};
}

// A bound on concurrent sessions: a whole number, 0 meaning no bound.
Status decodeLimit(const json& v, int& out, const std::string& path) {
    if (v.is_null()) return {};
    if (!v.is_number_unsigned() ||
        v.get<json::number_unsigned_t>() > static_cast<json::number_unsigned_t>(kMaxSessionLimit))
        return Fail(fmt::format("{}: expected a whole number from 0 to {}", path, kMaxSessionLimit));
    out = static_cast<int>(v.get<json::number_unsigned_t>());
    return {};
}

Status decodeLimit(const json& v, std::optional<int>& out, const std::string& path) {
    if (v.is_null()) return {};
    int n = 0;
    if (auto st = decodeLimit(v, n, path); !st) return st;
    out = n;
    return {};
}

// Where decodeConfig notes the keys that name nothing (for quillpostctl check), if
// anywhere.
thread_local std::vector<std::string>* unknownKeys = nullptr;

// Letters to change, insert or delete to turn one key into the other, ignoring case.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

void noteUnknown(const std::string& path, const std::string& key,
                 std::span<const std::string_view> fields) {
    std::string text = (path.empty() ? key : path + "." + key) + " is ignored";
    // A slip of a letter or two in a long key, one letter in a short one.
    std::string_view best;
    std::size_t bestDistance = std::min<std::size_t>(3, key.size() / 4 + 2);
    for (std::string_view f : fields)
        if (std::size_t d = editDistance(key, f); d < bestDistance) bestDistance = d, best = f;
    if (!best.empty()) text += fmt::format(" (did you mean {}?)", best);
    unknownKeys->push_back(std::move(text));
}

// Calls `field(index, value, path)` for every member whose key names a field, in the
// order of the document, so that a repeated key keeps its last value.
template <class F>
Status decodeObject(const json& v, std::span<const std::string_view> fields,
                    const std::string& path, F&& field) {
    if (v.is_null()) return {};
    if (!v.is_object()) return typeError(path, "an object", v);
    for (const auto& [key, value] : v.items()) {
        int i = matchKey(key, fields);
        if (i < 0) {
            if (unknownKeys) noteUnknown(path, key, fields);
            continue;
        }
        std::string sub =
            path.empty() ? std::string(fields[i]) : path + "." + std::string(fields[i]);
        if (auto st = field(i, value, sub); !st) return st;
    }
    return {};
}

Status decodeUser(const json& v, std::optional<smtpServerUser>& out, const std::string& path) {
    if (v.is_null()) return {};  // stays an entry without a user record
    static constexpr std::string_view fields[] = {"username", "password_hash"};
    smtpServerUser u;
    auto st = decodeObject(v, fields, path, [&](int i, const json& m, const std::string& p) {
        return i == 0 ? decodeString(m, u.Username, p) : decodeString(m, u.PasswordHash, p);
    });
    if (!st) return st;
    out = std::move(u);
    return {};
}

template <class T, class F>
Status decodeList(const json& v, std::vector<T>& out, const std::string& path, F&& elem) {
    if (v.is_null()) {
        out.clear();  // a null list is an empty one, also after an earlier key of the same name
        return {};
    }
    if (!v.is_array()) return typeError(path, "an array", v);
    out.clear();
    out.reserve(v.size());
    size_t n = 0;
    for (const auto& e : v) {
        out.emplace_back();
        if (auto st = elem(e, out.back(), fmt::format("{}[{}]", path, n++)); !st) return st;
    }
    return {};
}

Status decodeProxyProtocol(const json& v,
                           std::optional<smtpServerConfig::proxyProtocolConfig>& out,
                           const std::string& path) {
    if (v.is_null()) return {};
    static constexpr std::string_view fields[] = {"trusted_networks"};
    smtpServerConfig::proxyProtocolConfig pp;
    auto st = decodeObject(v, fields, path, [&](int, const json& m, const std::string& p) {
        return decodeList(m, pp.TrustedNetworks, p, decodeString);
    });
    if (!st) return st;
    out = std::move(pp);
    return {};
}

Status decodeServer(const json& v, smtpServerConfig& s, const std::string& path) {
    static constexpr std::string_view fields[] = {
        "addr",          "hostname",      "tls_cert_path",   "tls_key_path",
        "auth_required", "allowed_users", "allowed_networks", "max_sessions",
        "max_sessions_per_ip", "proxy_protocol", "metrics_addr"};
    return decodeObject(v, fields, path, [&](int i, const json& m, const std::string& p) -> Status {
        switch (i) {
            case 0:
                return decodeString(m, s.Addr, p);
            case 1:
                return decodeString(m, s.Hostname, p);
            case 2:
                return decodeString(m, s.TLSCertPath, p);
            case 3:
                return decodeString(m, s.TLSKeyPath, p);
            case 4:
                return decodeBool(m, s.AuthRequired, p);
            case 5:
                return decodeList(m, s.AllowedUsers, p, decodeUser);
            case 6:
                return decodeList(m, s.AllowedNetworks, p, decodeString);
            case 7:
                return decodeLimit(m, s.MaxSessions, p);
            case 8:
                return decodeLimit(m, s.MaxSessionsPerIP, p);
            case 9:
                return decodeProxyProtocol(m, s.ProxyProtocol, p);
            default:
                return decodeString(m, s.MetricsAddr, p);
        }
    });
}

Status decodeOAuth2(const json& v, std::optional<smtp::OAuth2Config>& out,
                    const std::string& path) {
    if (v.is_null()) return {};
    static constexpr std::string_view fields[] = {
        "token_url",     "client_id",          "client_secret", "client_secret_file",
        "refresh_token", "refresh_token_file", "scope",         "ca_file"};
    smtp::OAuth2Config o;
    auto st = decodeObject(v, fields, path, [&](int i, const json& m, const std::string& p) {
        std::string* dst[] = {&o.TokenURL,     &o.ClientID,         &o.ClientSecret,
                              &o.ClientSecretFile, &o.RefreshToken, &o.RefreshTokenFile,
                              &o.Scope,        &o.CAFile};
        return decodeString(m, *dst[i], p);
    });
    if (!st) return st;
    out = std::move(o);
    return {};
}

Status decodeClient(const json& v, smtp::Config& c, const std::string& path) {
    static constexpr std::string_view fields[] = {
        "host",     "port",    "ssl", "tls", "insecure_skip_verify", "username",
        "password", "oauth2"};
    return decodeObject(v, fields, path, [&](int i, const json& m, const std::string& p) -> Status {
        switch (i) {
            case 0:
                return decodeString(m, c.Host, p);
            case 1:
                return decodePort(m, c.Port, p);
            case 2:
                return decodeBool(m, c.SSL, p);
            case 3:
                return decodeBool(m, c.TLS, p);
            case 4:
                return decodeBool(m, c.InsecureSkipVerify, p);
            case 5:
                return decodeString(m, c.Username, p);
            case 6:
                return decodeString(m, c.Password, p);
            default:
                return decodeOAuth2(m, c.OAuth2, p);
        }
    });
}

// Reads only as far as the end of the first JSON value.
// Builds the document as it is read. Every member of an object is kept in the order
// of the file, a repeated key included, so that each occurrence is decoded (and type
// checked) in turn and the last one wins; the library's own reader keeps one value per
// key, the last, at the first one's place. Values nested deeper than any configuration
// key are dropped while reading: the library copies and frees values recursively, and a
// value nested tens of thousands deep (under a key the file may carry for something
// else) would otherwise exhaust the stack.
class documentReader {
  public:
    explicit documentReader(json& root) : root_(root) {}
    std::string error;  // the parser's message, once it has failed

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t&) { return put(nullptr); }  // not in JSON text
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        error = e.what();
        errorId = e.id;
        errorAt = position;
        errorToken = token;
        return false;
    }
    int errorId = 0;
    std::size_t errorAt = 0;  // bytes read when the parser gave up
    std::string errorToken;   // the token it was reading, as far as it got

  private:
    static constexpr std::size_t kMaxDepth = 64;

    // Places a value in the container being read (or as the document) and returns it.
    json* place(json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *open_.back();
        if (top.is_array()) {
            top.get_ref<json::array_t&>().push_back(std::move(v));
            return &top.get_ref<json::array_t&>().back();
        }
        // Appended to the member list itself: the map's own insertion would merge a
        // repeated key into the first.
        auto& members = static_cast<json::object_t::Container&>(top.get_ref<json::object_t&>());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }
    bool put(json v) {
        if (skipping_ == 0) place(std::move(v));
        return true;
    }
    bool open(json::value_t type) {
        if (skipping_ > 0 || open_.size() >= kMaxDepth)
            ++skipping_;
        else
            open_.push_back(place(json(type)));
        return true;
    }
    bool close() {
        if (skipping_ > 0)
            --skipping_;
        else
            open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;  // the containers being read, outermost first
    std::string key_;
    std::size_t skipping_ = 0;  // depth inside a dropped value
};

// Mends of one file at most; each one reads the file again from its start.
constexpr int kMaxMends = 1000;

// Serves a mended copy of what an earlier reading took, then the rest of the source,
// and keeps every byte it serves, so that a reading that failed can run again.
class replayStreambuf final : public std::streambuf {
  public:
    replayStreambuf(std::streambuf* src, std::string replay)
        : src_(src), replay_(std::move(replay)) {}
    std::string served;

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        std::streamsize n = 0;
        if (replayed_ < replay_.size()) {
            n = static_cast<std::streamsize>(std::min(sizeof buf_, replay_.size() - replayed_));
            std::memcpy(buf_, replay_.data() + replayed_, static_cast<size_t>(n));
            replayed_ += static_cast<size_t>(n);
        } else {
            // Only what the source holds already: a pipe whose writer stays open must
            // not be waited on for more than the first value needs.
            if (traits_type::eq_int_type(src_->sgetc(), traits_type::eof()))
                return traits_type::eof();
            n = src_->sgetn(buf_, std::clamp<std::streamsize>(src_->in_avail(), 1, sizeof buf_));
            if (n <= 0) return traits_type::eof();
        }
        served.append(buf_, static_cast<size_t>(n));
        setg(buf_, buf_, buf_ + n);
        return traits_type::to_int_type(*gptr());
    }

  private:
    std::streambuf* src_;
    std::string replay_;
    std::size_t replayed_ = 0;
    char buf_[4096];
};

// The value of exactly four hex digits, or -1.
int hexValue(std::string_view h) {
    int v = -1;
    const auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
    return h.size() == 4 && ec == std::errc() && end == h.data() + 4 && v >= 0 ? v : -1;
}

// The JSON reader refuses two things the format allows: a number beyond the range of a
// double, and a \u escape that is half of a surrogate pair. Both are mended in the text
// read so far, at the same length so that later error positions stay true: the number
// becomes one of the largest finite ones of its sign (no setting takes such a value, so
// one under a known key still fails as the wrong kind of number), the half pair becomes
// \ufffd, the replacement character. False when the failure was something else.
bool mendText(std::string& text, const documentReader& r) {
    const std::string& token = r.errorToken;
    if (r.errorAt > text.size() || token.size() > r.errorAt) return false;
    const std::size_t start = r.errorAt - token.size();
    if (text.compare(start, token.size(), token) != 0) return false;
    if (r.errorId == 406) {  // number overflow
        const std::size_t sign = token.starts_with('-') ? 1 : 0;
        const std::size_t m = token.size() - sign;
        if (m < 5) return false;
        text.replace(start + sign, m,
                     m == 5   ? std::string("1e308")
                     : m == 6 ? std::string("1e+308")
                              : "1." + std::string(m - 6, '0') + "e308");
        return true;
    }
    if (r.errorId != 101 || !token.starts_with('"') ||
        r.error.find("surrogate") == std::string::npos)
        return false;
    const std::string_view read(text.data(), r.errorAt);
    auto at = [&](std::size_t i, std::size_t n) {
        return read.substr(std::min(i, read.size()), n);
    };
    for (std::size_t i = start + 1; i + 1 < read.size();) {
        if (read[i] != '\\') {
            ++i;
            continue;
        }
        if (read[i + 1] != 'u') {
            i += 2;
            continue;
        }
        const int cp = hexValue(at(i + 2, 4));
        if (cp >= 0xD800 && cp <= 0xDBFF && at(i + 6, 2) == "\\u") {
            const int low = hexValue(at(i + 8, 4));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            text.replace(i, 6, "\\ufffd");
            return true;
        }
        i += 6;
    }
    return false;
}

Result<appConfig> decodeStream(std::istream& in) {
    json doc;
    auto fail = [](std::string_view what) {
        if (auto p = what.find("] "); what.starts_with("[json.exception") && p != what.npos)
            what.remove_prefix(p + 2);
        // The parser quotes the text it last read, which may be part of a password or
        // a secret: the line and column name the place well enough.
        std::string text(what);
        if (auto p = text.find("; last read: '"); p != text.npos) {
            const auto expected = text.find("'; expected ", p);
            text.erase(p, expected == text.npos ? text.npos : expected + 1 - p);
        }
        return Fail(std::move(text));
    };
    try {
        std::string replay;
        for (int mends = 0;; ++mends) {
            replayStreambuf buf(in.rdbuf(), std::move(replay));
            std::istream mended(&buf);
            documentReader reader(doc);
            if (json::sax_parse(mended, &reader, json::input_format_t::json, false)) break;
            replay = std::move(buf.served);
            if (mends == kMaxMends || !mendText(replay, reader)) return fail(reader.error);
            doc = json();
        }
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    appConfig cfg;
    if (doc.is_null()) return cfg;
    if (!doc.is_object())
        return Fail(
            fmt::format("expected a JSON object at the top level, got {}", doc.type_name()));
    static constexpr std::string_view fields[] = {"smtp_server", "smtp_client"};
    auto st = decodeObject(doc, fields, "", [&](int i, const json& m, const std::string& p) {
        return i == 0 ? decodeServer(m, cfg.SMTPServerConfig, p)
                      : decodeClient(m, cfg.SMTPClientConfig, p);
    });
    if (!st) return std::unexpected(st.error());
    return cfg;
}

// A stream over a file descriptor that remembers the first read failure, so that a
// path naming a directory reports why nothing could be read.
class fdStreambuf final : public std::streambuf {
  public:
    explicit fdStreambuf(int fd) : fd_(fd) {}
    int readErr = 0;

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        for (;;) {
            ssize_t n = ::read(fd_, buf_, sizeof buf_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) readErr = errno;
            if (n <= 0) return traits_type::eof();
            setg(buf_, buf_, buf_ + n);
            return traits_type::to_int_type(*gptr());
        }
    }

  private:
    int fd_;
    char buf_[4096];
};

// ---- networks -----------------------------------------------------------------------

// Parses an IPv4 or IPv6 address (no zone, no brackets); returns its length in bytes.
size_t parseIP(std::string_view text, std::array<uint8_t, 16>& out) {
    if (text.empty() || text.size() > 64 || text.find('\0') != text.npos) return 0;
    std::string s(text);
    out.fill(0);
    if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) return 4;
    if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return 16;
    return 0;
}

bool isV4Mapped(const std::array<uint8_t, 16>& ip) {
    for (int i = 0; i < 10; ++i)
        if (ip[i] != 0) return false;
    return ip[10] == 0xff && ip[11] == 0xff;
}

// An IPv4-mapped 16-byte address or network counts as its IPv4 form.
void unmap(std::array<uint8_t, 16>& ip, size_t& len, std::array<uint8_t, 16>* mask = nullptr) {
    if (len != 16 || !isV4Mapped(ip)) return;
    std::memmove(ip.data(), ip.data() + 12, 4);
    std::fill(ip.begin() + 4, ip.end(), 0);
    if (mask) {
        std::memmove(mask->data(), mask->data() + 12, 4);
        std::fill(mask->begin() + 4, mask->end(), 0);
    }
    len = 4;
}

}  // namespace

Result<appConfig> decodeConfig(std::string_view text, std::vector<std::string>* unknown) {
    std::istringstream in{std::string(text)};
    unknownKeys = unknown;
    auto cfg = decodeStream(in);
    unknownKeys = nullptr;
    return cfg;
}

Result<ipNetwork> parseCIDR(std::string_view text) {
    auto bad = [&] { return Fail(fmt::format("invalid CIDR address: {}", text)); };
    size_t slash = text.find('/');
    if (slash == text.npos) return bad();
    ipNetwork n;
    n.Len = parseIP(text.substr(0, slash), n.IP);
    std::string_view bits = text.substr(slash + 1);
    if (n.Len == 0 || bits.empty()) return bad();
    size_t prefix = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return bad();
        prefix = prefix * 10 + static_cast<size_t>(c - '0');
        if (prefix > 128) return bad();  // leading zeros are digits too; stop before overflow
    }
    if (prefix > n.Len * 8) return bad();
    for (size_t i = 0; i < n.Len; ++i) {
        size_t on = prefix > i * 8 ? std::min<size_t>(8, prefix - i * 8) : 0;
        n.Mask[i] = static_cast<uint8_t>(0xff00 >> on);
        n.IP[i] &= n.Mask[i];
    }
    return n;
}

Status smtpServerConfig::parseAllowedNetworks() {
    for (const auto& text : AllowedNetworks) {
        auto n = parseCIDR(text);
        if (!n) return std::unexpected(n.error());
        allowedNetworks.push_back(*n);
    }
    return {};
}

Result<bool> smtpServerConfig::checkAllowedNetwork(std::string_view text) const {
    return networksContain(allowedNetworks, text);
}

Result<bool> networksContain(const std::vector<ipNetwork>& nets, std::string_view text) {
    std::array<uint8_t, 16> ip;
    size_t len = parseIP(text, ip);
    if (len == 0) return Fail("invalid client IP address");
    unmap(ip, len);
    for (ipNetwork n : nets) {
        unmap(n.IP, n.Len, &n.Mask);
        if (n.Len != len) continue;
        bool in = true;
        for (size_t i = 0; i < len && in; ++i) in = (ip[i] & n.Mask[i]) == n.IP[i];
        if (in) return true;
    }
    return false;
}

Result<appConfig> LoadConfigFile(const std::string& absPath) {
    int fd = ::open(absPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(fmt::format("Could not open configuration file for reading: open {}: {}",
                                absPath, ErrnoText(errno)));
    fdStreambuf buf(fd);
    std::istream in(&buf);
    auto cfg = decodeStream(in);
    ::close(fd);
    if (!cfg) {
        if (buf.readErr != 0)
            return Fail(fmt::format("Could not decode configuration: read {}: {}", absPath,
                                    ErrnoText(buf.readErr)));
        return Wrap("Could not decode configuration: ", cfg.error());
    }
    if (auto st = cfg->SMTPServerConfig.parseAllowedNetworks(); !st)
        return Wrap("Could not parse SMTP server allowed networks: ", st.error());
    if (auto& pp = cfg->SMTPServerConfig.ProxyProtocol) {
        for (const auto& text : pp->TrustedNetworks) {
            auto n = parseCIDR(text);
            if (!n) return Wrap("Could not parse PROXY protocol trusted networks: ", n.error());
            pp->trustedNetworks.push_back(*n);
        }
    }
    if (auto& o = cfg->SMTPClientConfig.OAuth2)
        if (auto st = smtp::LoadOAuth2Secrets(*o); !st)
            return Wrap("Could not load OAuth 2.0 settings: ", st.error());
    return cfg;
}

}  // namespace quillpost::app
