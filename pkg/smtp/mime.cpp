/*
 * Maps file extensions to media types and encodes message bodies as quoted-printable or base64.
 * The extension table is built once, on first lookup, from /etc/mime.types with the built-in list
 * filling any gaps. A qpEncoder keeps the current output line in `line_` and a pending-CR flag in
 * `cr_` across `write` calls. `close` must come last, because the final line is only emitted
 * there. `base64Append` hands the whole input to OpenSSL in one call.
 */
#include "mime.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace quillpost::smtp {
namespace {

// The limit counts the soft-break "=", so a plain line tops out at 75 data characters.
constexpr size_t kMaxLine = 76;
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Common types for hosts without a media-types file (or with an incomplete one).
// Bare types only: the composer adds the charset parameter itself.
constexpr std::pair<const char*, const char*> kBuiltin[] = {
    {".pdf", "application/pdf"},
    {".txt", "text/plain"},
    {".text", "text/plain"},
    {".log", "text/plain"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ico", "image/vnd.microsoft.icon"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".bz2", "application/x-bzip2"},
    {".xz", "application/x-xz"},
    {".7z", "application/x-7z-compressed"},
    {".tar", "application/x-tar"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".rtf", "application/rtf"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/x-wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".webm", "video/webm"},
    {".eml", "message/rfc822"},
    {".ics", "text/calendar"},
    {".vcf", "text/vcard"},
    {".md", "text/markdown"},
};

using typeTable = std::unordered_map<std::string, std::string>;

// Lines of the form "type/subtype ext1 ext2 ..."; "#" starts a comment. A later line
// wins over an earlier one for the same extension.
void loadMimeTypes(const char* path, typeTable& table) {
    // If the file cannot be opened, the first getline fails and the table is left untouched.
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string type, ext;
        // Keys keep the leading dot and are lowercased, so "text/plain TXT" stores ".txt"; lines
        // whose first field lacks "/" are skipped.
        if (!(fields >> type) || type.find('/') == std::string::npos) continue;
        while (fields >> ext) table["." + lower(ext)] = type;
    }
}

const typeTable& mimeTable() {
    // The function-local static is built once; concurrent first calls wait for that single
    // initialisation.
    static const typeTable table = [] {
        typeTable t;
        loadMimeTypes("/etc/mime.types", t);
        for (const auto& [ext, type] : kBuiltin) t.emplace(ext, type);  // host entries win
        return t;
    }();
    return table;
}

}  // namespace

std::string mimeTypeByExtension(std::string_view ext) {
    // The lookup lowercases its argument, so ".PDF" finds ".pdf"; an extension given without its
    // dot never matches a key.
    if (ext.empty()) return {};
    const auto& table = mimeTable();
    auto it = table.find(lower(ext));
    return it == table.end() ? std::string() : it->second;
}

// The current line is buffered until a line break decides whether its last blank
// must be encoded; the soft break keeps every line within 76 characters, "=" included.
void qpEncoder::write(std::string_view in, std::string& out) {
    for (char ch : in) {
        auto b = static_cast<unsigned char>(ch);
        if (b == '\n' || b == '\r') {
            // CR LF gives one hard break, while a lone CR or a lone LF each give one too. For
            // example, "a\r\n\nb" yields "a", an empty line, then "b".
            if (cr_ && b == '\n') {  // the LF of a CR LF already written
                cr_ = false;
                continue;
            }
            cr_ = b == '\r';
            settleTrailingBlank(out);
            lineBreak(out);
            continue;
        }
        cr_ = false;
        // Printable ASCII other than "=", plus space and tab, is copied as is; everything else
        // becomes a hex triple, so "=" turns into "=3D".
        if ((b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t') {
            put(ch, out);
        } else {
            encode(b, out);
        }
    }
}

// No CR LF is added, so the output ends exactly where the input did.
void qpEncoder::close(std::string& out) {
    settleTrailingBlank(out);
    out += line_;
    line_.clear();
}

void qpEncoder::put(char c, std::string& out) {
    // At 75 characters the soft break's "=" takes the 76th place before the new character starts
    // the next line.
    if (line_.size() == kMaxLine - 1) softBreak(out);
    line_ += c;
}

void qpEncoder::encode(unsigned char c, std::string& out) {
    // A triple must leave room for a later "=": with 72 characters it fits, ending at 75, but with
    // 73 the line is broken first.
    if (line_.size() + 3 > kMaxLine - 1) softBreak(out);
    line_ += '=';
    line_ += kUpperHex[c >> 4];
    line_ += kUpperHex[c & 0x0f];
}

void qpEncoder::lineBreak(std::string& out) {
    out += line_;
    out += "\r\n";
    line_.clear();
}

void qpEncoder::softBreak(std::string& out) {
    line_ += '=';
    lineBreak(out);
}

// A blank just before a break would be lost in transport, so it is re-emitted as "=20" or "=09",
// which may itself force a soft break.
void qpEncoder::settleTrailingBlank(std::string& out) {
    if (line_.empty()) return;
    char last = line_.back();
    if (last == ' ' || last == '\t') {
        line_.pop_back();
        encode(static_cast<unsigned char>(last), out);
    }
}

void base64Append(std::string_view in, std::string& out) {
    if (in.empty()) return;
    size_t at = out.size();
    // This reserves four characters per started group of three input bytes, plus one for the
    // terminating NUL that EVP_EncodeBlock writes. For 5 bytes that is 8 plus 1; the NUL is then
    // cut off by the resize to `n`.
    out.resize(at + 4 * ((in.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(at + static_cast<size_t>(n));
}

}  // namespace quillpost::smtp
