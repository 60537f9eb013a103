// SendMail: composes a MIME message from a few fields and any number of files and
// streams it through one write-closer. Output is gathered into a buffer and handed
// over in pieces of a few tens of kilobytes, so neither a large body nor a large file
// costs more memory than one piece.
#include "compose.h"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/quote.h"
#include "mime.h"

namespace quillpost::smtp {
namespace {

constexpr size_t kFlushAt = 32 * 1024;
// 57 bytes make one base64 line of 76 characters; files are read in whole lines.
constexpr size_t kBase64LineBytes = 57;
constexpr size_t kReadChunk = kBase64LineBytes * 1024;
constexpr size_t kBodySlice = 16 * 1024;

// The message date as "Tue, 15 Dec 2020 09:05:03 +0100", local time, English names
// whatever the process locale.
std::string dateHeaderValue() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}",
                       kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                       off % 60);
}

std::string joinAddresses(const std::vector<std::string>& list) {
    std::string r;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) r += ';';
        r += list[i];
    }
    return r;
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// A subject with a line break would let the caller's text start header lines (or the
// body) of its own; such a message is refused before anything is sent. Addresses need
// no check here: one with a line break fails at its MAIL or RCPT command, before any
// header is written.
Status checkSubject(const Mail& mail) {
    if (hasLineBreak(mail.Subject))
        return Fail("smtp.SendMail: header field Subject must not contain CR or LF");
    return {};
}

// The last element of a path, trailing slashes ignored ("." for an empty path, "/"
// for a path of slashes only).
std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    return std::string(path);
}

std::string extensionOf(std::string_view base) {
    auto dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Gathers the composed text and hands it to the write-closer. After the first failed
// write nothing more is written: the message can no longer arrive whole.
class composer {
  public:
    explicit composer(WriteCloser& wc) : wc_(wc) {}

    std::string buf;

    asio::awaitable<bool> flushIfFull() {
        if (buf.size() < kFlushAt) co_return failed_.text.empty();
        co_return co_await flush();
    }

    asio::awaitable<bool> flush() {
        if (!failed_.text.empty()) {
            buf.clear();
            co_return false;
        }
        if (buf.empty()) co_return true;
        auto n = co_await wc_.Write(buf);
        if (!n) {
            failed_ = n.error();
        } else if (*n != buf.size()) {
            failed_ = Error{fmt::format("short write: {} of {} bytes", *n, buf.size())};
        }
        buf.clear();
        co_return failed_.text.empty();
    }

    bool failed() const { return !failed_.text.empty(); }
    const Error& failure() const { return failed_; }

  private:
    WriteCloser& wc_;
    Error failed_;
};

void textPartHeaders(std::string& out, bool html) {
    out += html ? "Content-Type: text/html; charset=\"utf-8\"\r\n"
                : "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
}

// Writes the body in quoted-printable. Only a failure to hand over the last piece is
// reported here, as a log line; every failure also stops the composition (see composer).
asio::awaitable<void> writeBody(composer& c, const std::string& body, log::Logger* logger) {
    qpEncoder qp;
    for (size_t at = 0; at < body.size() && !c.failed(); at += kBodySlice) {
        qp.write(std::string_view(body).substr(at, kBodySlice), c.buf);
        co_await c.flushIfFull();
    }
    qp.close(c.buf);
    if (!co_await c.flush() && logger) {
        (void)logger->Errorf("smtp.SendMail: Error closing quotedprintable writer: {}",
                             c.failure().text);
    }
}

std::string readErrorText(const std::string& name) {
    int e = errno;
    return fmt::format("read {}: {}", name, e ? ErrnoText(e) : "input/output error");
}

// Reads the file to its end and writes it in base64 lines of 76 characters. Returns the
// read or write failure, if any.
asio::awaitable<Status> writeAttachment(composer& c, const Attachment& file) {
    if (file.Stream == nullptr) co_return Fail(fmt::format("read {}: file is not open", file.Name));
    std::istream& in = *file.Stream;
    std::string chunk(kReadChunk, '\0');
    bool first = true;
    for (;;) {
        size_t got = 0;
        errno = 0;
        while (got < kReadChunk && in) {
            in.read(chunk.data() + got, static_cast<std::streamsize>(kReadChunk - got));
            got += static_cast<size_t>(in.gcount());
        }
        if (in.bad() || (in.fail() && !in.eof())) co_return Fail(readErrorText(file.Name));
        for (size_t at = 0; at < got; at += kBase64LineBytes) {
            if (!first) c.buf += "\r\n";
            first = false;
            base64Append(std::string_view(chunk).substr(at, std::min(kBase64LineBytes, got - at)),
                         c.buf);
        }
        if (!co_await c.flushIfFull()) co_return std::unexpected(c.failure());
        if (got < kReadChunk) break;  // end of file
    }
    if (!co_await c.flush()) co_return std::unexpected(c.failure());
    co_return Ok();
}

}  // namespace

std::string randomBoundary() {
    std::array<unsigned char, 30> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without a fresh boundary the message parts could not be told apart safely.
        std::fputs("smtp.randomBoundary: the cryptographic random source failed\n", stderr);
        std::abort();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string r;
    r.reserve(60);
    for (unsigned char b : bytes) {
        r += kHex[b >> 4];
        r += kHex[b & 0x0f];
    }
    return r;
}

asio::awaitable<Status> sendMail(Client& client, const Mail& mail,
                                 std::vector<Attachment> attachments) {
    if (auto ok = checkSubject(mail); !ok) co_return ok;

    auto opened = co_await client.GetWriteCloser(mail);
    if (!opened) co_return std::unexpected(opened.error());
    std::unique_ptr<WriteCloser> wc = std::move(*opened);
    composer c(*wc);

    c.buf += fmt::format("Date: {}\r\n", dateHeaderValue());
    c.buf += "Subject: " + mail.Subject + "\r\n";
    c.buf += "From: " + mail.From + "\r\n";
    c.buf += "To: " + joinAddresses(mail.To) + "\r\n";
    if (!mail.Copy.empty()) c.buf += "Cc: " + joinAddresses(mail.Copy) + "\r\n";
    c.buf += "MIME-Version: 1.0\r\n";

    if (attachments.empty()) {
        if (!mail.Body.empty()) {
            textPartHeaders(c.buf, mail.BodyIsHTML);
            co_await writeBody(c, mail.Body, client.Logger());
        }
    } else {
        const std::string boundary = randomBoundary();
        c.buf += fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n", boundary);
        if (!mail.Body.empty()) {
            c.buf += fmt::format("\r\n--{}\r\n", boundary);
            textPartHeaders(c.buf, mail.BodyIsHTML);
            co_await writeBody(c, mail.Body, client.Logger());
        }
        // A body that could not be written leaves the composer failed, so the first
        // attachment reports it under its own name, as an attachment that could not be
        // sent, and the message again ends without its end of data.
        for (const auto& file : attachments) {
            const std::string base = baseName(file.Name);
            std::string type = mimeTypeByExtension(extensionOf(base));
            if (type.empty()) type = "application/octet-stream";
            c.buf += fmt::format("\r\n--{}\r\n", boundary);
            c.buf += fmt::format("Content-Type: {}; charset=\"utf-8\"\r\n", type);
            c.buf += "Content-Transfer-Encoding: base64\r\n";
            c.buf += fmt::format("Content-Disposition: attachment; filename={}\r\n\r\n",
                                 log::Quote(base));
            if (auto sent = co_await writeAttachment(c, file); !sent) {
                // The message lacks part of this file: end the session without the end
                // of data, so that the upstream server discards it instead of delivering
                // a damaged message.
                wc.reset();
                co_return Fail(fmt::format("SMTP error (during transmission of attachment {}): {}",
                                           log::Quote(base), sent.error().text));
            }
        }
        c.buf += fmt::format("\r\n--{}--", boundary);
    }
    c.buf += "\r\n";
    co_await c.flush();
    if (c.failed()) {
        // The connection broke while the message was being written (usually the server
        // refused it and closed). Closing after a failed write sends no end of data, so
        // the incomplete message is still never submitted, but it reads the server's
        // reply, which says why, where the write's own error only says that it failed.
        if (auto closed = co_await wc->Close(); !closed) co_return closed;
        co_return std::unexpected(c.failure());
    }
    co_return co_await wc->Close();
}

}  // namespace quillpost::smtp
