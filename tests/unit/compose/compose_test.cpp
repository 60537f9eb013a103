// The composer against an in-memory upstream: exact bytes of the header block and the
// encodings, the failure paths, and a read-back of whole messages by Python's email
// package.
#include "smtp/compose.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "log/log.h"
#include "smtp/mime.h"

namespace quillpost::smtp {
namespace {

// Shared state of one fake session: every byte written, the call counts, and the failures to
// inject. Writers hold it by reference, so it must outlive them.
struct upstream {
    std::string data;
    int writes = 0;
    int closes = 0;
    int destroyed = 0;
    int failWrite = 0;  // the n-th write (1-based) fails; 0: none
    // When set, Close returns this error instead of success.
    std::optional<Error> closeError;
};

// Appends each write to the upstream until the failWrite-th one, which fails and writes nothing.
// The destructor count shows whether a writer was released, with or without Close.
class fakeWriteCloser : public WriteCloser {
  public:
    explicit fakeWriteCloser(upstream& u) : u_(u) {}
    ~fakeWriteCloser() override { ++u_.destroyed; }
    asio::awaitable<Result<size_t>> Write(std::string_view bytes) override {
        // The failed write is counted too, so later writes get higher numbers and succeed.
        if (++u_.writes == u_.failWrite) co_return Fail("write tcp: broken pipe");
        u_.data += bytes;
        co_return bytes.size();
    }
    asio::awaitable<Status> Close() override {
        ++u_.closes;
        if (u_.closeError) co_return std::unexpected(*u_.closeError);
        co_return Ok();
    }

  private:
    upstream& u_;
};

// Keeps raw log output, time stamps included, for substring checks.
class captureWriter : public log::Writer {
  public:
    std::string lines;
    Status Write(std::string_view b) override {
        lines += b;
        return {};
    }
};

// SendMail runs the real sendMail composer with this client as its session source, so each test
// exercises the composer against the in-memory upstream. opens counts GetWriteCloser calls, and
// openError makes them fail.
class fakeClient : public Client {
  public:
    upstream up;
    int opens = 0;
    std::optional<Error> openError;
    std::shared_ptr<captureWriter> logged = std::make_shared<captureWriter>();
    std::shared_ptr<log::Logger> logger = log::NewLogger(logged, log::LevelDebug);

    asio::awaitable<Result<std::unique_ptr<WriteCloser>>> GetWriteCloser(
        const MailFromTo&) override {
        ++opens;
        if (openError) co_return std::unexpected(*openError);
        co_return std::make_unique<fakeWriteCloser>(up);
    }
    asio::awaitable<Status> SendMail(const Mail& mail, std::vector<Attachment> files) override {
        co_return co_await sendMail(*this, mail, std::move(files));
    }
    asio::awaitable<Status> SendRawBytes(const MailFromTo&, std::string_view) override {
        co_return Fail("not used");
    }
    void SetConfig(Config*) override {}
    void SetLogger(std::shared_ptr<log::Logger> l) override { logger = l; }
    log::Logger* Logger() const override { return logger.get(); }
};

// Takes the mail by value and reports through a pointer, so the detached coroutine owns everything
// it reads.
asio::awaitable<void> sendInto(fakeClient* c, Mail mail, std::vector<Attachment> files,
                               Status* out) {
    *out = co_await c->SendMail(mail, std::move(files));
}

// Runs one SendMail to completion on a fresh io_context. result keeps "did not run" if the
// coroutine never assigned it.
Status send(fakeClient& c, const Mail& mail, std::vector<Attachment> files = {}) {
    asio::io_context ctx;
    Status result = Fail("did not run");
    asio::co_spawn(ctx, sendInto(&c, mail, std::move(files), &result), asio::detached);
    ctx.run();
    return result;
}

// The message without its Date line, which is checked on its own.
std::string withoutDate(const std::string& msg) {
    // ^ anchors the match at the start of the message, so Date must be the first header. That is
    // why cutting the match length off the front removes exactly that line.
    static const std::regex date(
        "^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}\r\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(msg, m, date)) << msg.substr(0, 60);
    return m.empty() ? msg : msg.substr(m.length(0));
}

std::string boundaryOf(const std::string& msg) {
    // The boundary must be exactly 60 lowercase hex digits in quotes at the end of a header line.
    // Returns empty text if there is none.
    static const std::regex re("boundary=\"([0-9a-f]{60})\"\r\n");
    std::smatch m;
    return std::regex_search(msg, m, re) ? m[1].str() : std::string();
}

Mail baseMail() {
    Mail m;
    m.From = "sender@example.org";
    m.To = {"a@example.org"};
    m.Subject = "Report";
    return m;
}

// The headers come in the order Subject, From, To, Cc, MIME-Version. Cc appears only with
// addresses, To always, addresses are joined by ';', and the Subject is written as given. An empty
// body gets no Content-Type. A text body is quoted-printable, with one CRLF after its encoded form
// in both the plain and the HTML case.
TEST(ComposeHeaders, ExactHeaderBlockAndSinglePartForms) {
    struct tc {
        const char* name;
        std::vector<std::string> to, cc, bcc;
        std::string body;
        bool html;
        std::string want;  // everything after the Date line
    };
    const std::vector<tc> cases = {
        {"three To, Cc, Bcc hidden, empty body",
         {"a@x.org", "b@x.org", "c@x.org"},
         {"d@x.org", "e@x.org"},
         {"hidden@x.org"},
         "",
         false,
         "Subject: Grüße\r\nFrom: me@x.org\r\nTo: a@x.org;b@x.org;c@x.org\r\n"
         "Cc: d@x.org;e@x.org\r\nMIME-Version: 1.0\r\n\r\n"},
        {"empty To, no Cc line",
         {},
         {},
         {"hidden@x.org"},
         "",
         false,
         "Subject: Grüße\r\nFrom: me@x.org\r\nTo: \r\nMIME-Version: 1.0\r\n\r\n"},
        {"plain body",
         {"a@x.org"},
         {},
         {},
         "Hi = you\n",
         false,
         "Subject: Grüße\r\nFrom: me@x.org\r\nTo: a@x.org\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=\"utf-8\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\nHi =3D you\r\n\r\n"},
        {"html body",
         {"a@x.org"},
         {},
         {},
         "<p>x</p>",
         true,
         "Subject: Grüße\r\nFrom: me@x.org\r\nTo: a@x.org\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=\"utf-8\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>x</p>\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeClient cl;
        Mail m;
        m.From = "me@x.org";
        m.To = c.to;
        m.Copy = c.cc;
        m.BlindCopy = c.bcc;
        m.Subject = "Grüße";
        m.Body = c.body;
        m.BodyIsHTML = c.html;
        ASSERT_TRUE(send(cl, m));
        EXPECT_EQ(withoutDate(cl.up.data), c.want);
        // Searches all the bytes, not just the header, so a Bcc address anywhere in the data fails
        // the test.
        EXPECT_EQ(cl.up.data.find("hidden"), std::string::npos);
        EXPECT_EQ(cl.up.closes, 1);
    }
}

// A subject with a line break would start header lines of its own: refused before the
// session opens. (Addresses with one fail at their MAIL or RCPT: see the client tests.)
TEST(ComposeHeaders, LineBreakInSubjectIsRefusedBeforeConnecting) {
    // A bare CR and a bare LF are refused as well as CRLF. opens stays 0, so the check runs before
    // GetWriteCloser.
    for (const char* subject : {"hi\r\nBcc: victim@x.org", "hi\nX: 1", "hi\r"}) {
        fakeClient cl;
        Mail m = baseMail();
        m.Subject = subject;
        auto r = send(cl, m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "smtp.SendMail: header field Subject must not contain CR or LF");
        EXPECT_EQ(cl.opens, 0);
    }
}

TEST(QuotedPrintable, Encoding) {
    struct tc {
        std::string in, want;
    };
    const std::string x73(73, 'x'), x72(72, 'x'), x75(75, 'x');
    // Every line break becomes CRLF, and '=', control bytes and bytes from 0x7f up become =XX.
    // Space and tab are encoded only where they would end a line. An output line holds at most 75
    // characters before a soft break "=" CRLF: 75 x's fit, a 76th character moves on, and after 73
    // x's the three-character =3D no longer fits.
    const tc cases[] = {
        {"a=b", "a=3Db"},
        {"trailing \nx", "trailing=20\r\nx"},
        {"end\t", "end=09"},
        {"a \t b", "a \t b"},
        {"a\nb\rc\r\nd\n\ne", "a\r\nb\r\nc\r\nd\r\n\r\ne"},
        {"caf\xc3\xa9 \x01\x7f", "caf=C3=A9 =01=7F"},
        {"\r=\n", "\r\n=3D\r\n"},  // the LF after an encoded byte is a line break of its own
        {x75, x75},
        {x75 + "y", x75 + "=\r\ny"},
        {x75 + "\n", x75 + "\r\n"},
        {x72 + "=", x72 + "=3D"},
        {x73 + "=", x73 + "=\r\n=3D"},
        {x73 + "  \n", x73 + " =\r\n=20\r\n"},
    };
    for (const auto& c : cases) {
        qpEncoder qp;
        std::string out;
        qp.write(c.in, out);
        // close flushes what was held back, such as the trailing tab in "end\t" that becomes =09.
        qp.close(out);
        EXPECT_EQ(out, c.want) << "input: " << c.in;
        // Fed one byte at a time, the encoding is the same.
        qpEncoder bytewise;
        std::string out2;
        // Splitting the input this way tests that pending whitespace, a held CR and the line
        // length carry over between write calls.
        for (char ch : c.in) bytewise.write(std::string_view(&ch, 1), out2);
        bytewise.close(out2);
        EXPECT_EQ(out2, c.want) << "input byte by byte: " << c.in;
    }
}

TEST(MediaTypes, LookupByExtension) {
    // The extension is matched regardless of case, and an empty or unknown extension gives empty
    // text.
    EXPECT_EQ(mimeTypeByExtension(".pdf"), "application/pdf");
    EXPECT_EQ(mimeTypeByExtension(".PDF"), "application/pdf");
    EXPECT_EQ(mimeTypeByExtension(".docx"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(mimeTypeByExtension(".png"), "image/png");
    EXPECT_EQ(mimeTypeByExtension(""), "");
    EXPECT_EQ(mimeTypeByExtension(".qqzzunknown"), "");
}

TEST(Boundary, SixtyHexDigitsFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto b = randomBoundary();
        EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{60}"))) << b;
        seen.insert(b);
    }
    // No boundary repeats in twenty draws.
    EXPECT_EQ(seen.size(), 20u);
}

// Deterministic bytes that include NUL and values above 0x7f, so binary attachments can be
// compared byte for byte.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Without a body the message has one part, the attachment. Base64 lines hold 76 characters, so the
// 136-character encoding of 100 bytes splits into 76 and 60. The file name loses its directories,
// and a name without an extension is typed application/octet-stream.
TEST(ComposeMultipart, HundredByteFileWithoutBodyExactLayout) {
    fakeClient cl;
    std::istringstream file(pattern(100));
    ASSERT_TRUE(send(cl, baseMail(), {{"dir/sub/data", &file}}));
    const std::string& msg = cl.up.data;
    std::string b = boundaryOf(msg);
    ASSERT_EQ(b.size(), 60u) << msg;
    std::string b64;
    base64Append(pattern(100), b64);
    ASSERT_EQ(b64.size(), 136u);
    std::string want = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n" +  //
                       "\r\n--" + b + "\r\n" +
                       "Content-Type: application/octet-stream; charset=\"utf-8\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: attachment; filename=\"data\"\r\n\r\n" +
                       b64.substr(0, 76) + "\r\n" + b64.substr(76) + "\r\n--" + b + "--\r\n";
    // Only the tail from the top Content-Type on is compared; the lines before it are pinned by
    // the header tests.
    ASSERT_GE(msg.size(), want.size());
    EXPECT_EQ(msg.substr(msg.size() - want.size()), want);

    fakeClient second;
    std::istringstream again(pattern(100));
    ASSERT_TRUE(send(second, baseMail(), {{"data", &again}}));
    // A second message gets a different boundary.
    EXPECT_NE(boundaryOf(second.up.data), b);
}

TEST(ComposeMultipart, FileNamesAndTypesInPartHeaders) {
    struct tc {
        std::string path, header;
    };
    // The filename is the last path element after a trailing slash is dropped, with quotes and
    // backslashes escaped by a backslash. The type follows the extension, falling back to
    // application/octet-stream for an unknown one.
    const tc cases[] = {
        {"/srv/out/report.pdf",
         "Content-Type: application/pdf; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n"},
        {"say \"hi\\\".txt",
         "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"say \\\"hi\\\\\\\".txt\"\r\n\r\n"},
        {"archive.qqzzunknown/",
         "Content-Type: application/octet-stream; charset=\"utf-8\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"archive.qqzzunknown\"\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fakeClient cl;
        std::istringstream file("x");
        ASSERT_TRUE(send(cl, baseMail(), {{c.path, &file}}));
        // "eA==" is the base64 of the one-byte file "x", so the match also shows the part header
        // is followed directly by the data and the closing boundary.
        EXPECT_NE(cl.up.data.find(c.header + "eA==\r\n--"), std::string::npos) << cl.up.data;
    }
}

// A stream whose source fails after a few bytes.
class failingBuf : public std::streambuf {
    char data_[4] = {'a', 'b', 'c', 'd'};
    bool given_ = false;

  protected:
    // Hands out four bytes on the first call and throws on the next. std::istream catches an
    // exception from its buffer and sets badbit, and rethrows only if badbit is enabled in its
    // exceptions mask.
    int_type underflow() override {
        if (given_) throw std::runtime_error("disk read failed");
        given_ = true;
        setg(data_, data_, data_ + 4);
        return traits_type::to_int_type(data_[0]);
    }
};

TEST(ComposeFailures, NothingIsSubmittedWhenTheMessageCannotBeWrittenWhole) {
    {
        SCOPED_TRACE("attachment read fails");
        fakeClient cl;
        failingBuf buf;
        std::istream bad(&buf);
        std::istringstream good("fine");
        Mail m = baseMail();
        m.Body = "text";
        // The first attachment reads fine. The second fails after four bytes, and the error names
        // that attachment's base name and its full path.
        auto r = send(cl, m, {{"a/ok.txt", &good}, {"b/broken.bin", &bad}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with(
            "SMTP error (during transmission of attachment \"broken.bin\"): read b/broken.bin: "))
            << r.error().text;
        EXPECT_EQ(cl.up.closes, 0);  // no end of data: the upstream discards the partial message
        // The writer is still released exactly once.
        EXPECT_EQ(cl.up.destroyed, 1);
    }
    // A write that fails inside an attachment, or in the body before one (the body's
    // failures surface at the attachment after it), is reported by that attachment.
    for (const int failing : {2, 1}) {
        SCOPED_TRACE(failing == 2 ? "attachment write fails"
                                  : "body write fails, an attachment follows");
        fakeClient cl;
        // With 2 the failure hits a write inside the attachment. With 1 it hits the first write,
        // holding the body, and that failure surfaces at the attachment.
        cl.up.failWrite = failing;
        std::istringstream file(pattern(1000));
        Mail m = baseMail();
        m.Body = "text";
        auto r = send(cl, m, {{"f.bin", &file}});
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error().text,
            "SMTP error (during transmission of attachment \"f.bin\"): write tcp: broken pipe");
        EXPECT_EQ(cl.up.closes, 0);
    }
    {
        SCOPED_TRACE("body write fails");
        fakeClient cl;
        cl.up.failWrite = 1;
        Mail m = baseMail();
        m.Body = "text";
        auto r = send(cl, m);
        ASSERT_FALSE(r);
        // Closed, to read the server's reason (the real writer sends no end of data
        // after a failed write); without one, the write's own error.
        EXPECT_EQ(r.error().text, "write tcp: broken pipe");
        EXPECT_EQ(cl.up.closes, 1);
        // The close failure is also logged with its own prefix, alongside the returned error.
        EXPECT_NE(cl.logged->lines.find("[error] smtp.SendMail: Error closing quotedprintable "
                                        "writer: write tcp: broken pipe\n"),
                  std::string::npos)
            << cl.logged->lines;
    }
    {
        SCOPED_TRACE("open fails");
        fakeClient cl;
        // The open error passes through unchanged, its kind included.
        cl.openError = Error{"SMTP error (during rcpt to): 550 no such user", 3};
        auto r = send(cl, baseMail());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "SMTP error (during rcpt to): 550 no such user");
        EXPECT_EQ(r.error().kind, 3);
    }
    {
        SCOPED_TRACE("upstream refuses after the end of data");
        fakeClient cl;
        // An error from Close, after all data is written, is returned as it is.
        cl.up.closeError =
            Error{"smtp.dataWrapper.Close: SMTP error (during writer close): 554 rejected", 6};
        auto r = send(cl, baseMail());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text,
                  "smtp.dataWrapper.Close: SMTP error (during writer close): 554 rejected");
        EXPECT_EQ(cl.up.closes, 1);
    }
}

// Lowercase hex, two digits per byte, so arbitrary binary fits in the JSON given to the checker.
std::string hex(std::string_view s) {
    static constexpr char k[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) r += {k[c >> 4], k[c & 15]};
    return r;
}

std::string jsonText(std::string_view s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') r += '\\';
        if (c < 0x20 || c >= 0x7f) {
            r += fmt::format("\\u{:04x}", c);
        } else {
            r += static_cast<char>(c);
        }
    }
    return r + "\"";
}

// path is what the composer receives; type and filename are what the reader should see; data is
// the exact content.
struct filePart {
    std::string path, type, filename, data;
};

// Composes a message and has Python's email package read it back.
void roundTrip(const std::string& body, bool html, const std::vector<filePart>& files) {
    fakeClient cl;
    Mail m = baseMail();
    m.Body = body;
    m.BodyIsHTML = html;
    // The streams must live until send returns, because each Attachment holds a raw pointer to
    // one.
    std::vector<std::unique_ptr<std::istringstream>> streams;
    std::vector<Attachment> atts;
    for (const auto& f : files) {
        streams.push_back(std::make_unique<std::istringstream>(f.data));
        atts.push_back({f.path, streams.back().get()});
    }
    ASSERT_TRUE(send(cl, m, std::move(atts)));
    // With attachments the message reaches the upstream in several writes, but fewer than 64 for
    // these files.
    if (files.empty() == false) {
        EXPECT_GT(cl.up.writes, 1);   // handed over in pieces ...
        EXPECT_LT(cl.up.writes, 64);  // ... of a sensible size
    }

    // The directory name carries the process id and the test name so that concurrent runs do not
    // collide. It is removed only when the test has no failure, which leaves the files for
    // inspection.
    auto dir = std::filesystem::temp_directory_path() /
               ("compose_test." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "message.eml", std::ios::binary) << cl.up.data;
    // The expected reading: body and each part's data in hex, types and names as JSON strings,
    // parts in attachment order. QP_MIME_CHECK names the checker script.
    std::string want = "{\"body\":\"" + hex(body) + "\",\"text_type\":\"" +
                       (html ? "text/html" : "text/plain") + "\",\"parts\":[";
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) want += ",";
        want += "{\"type\":" + jsonText(files[i].type) +
                ",\"filename\":" + jsonText(files[i].filename) + ",\"data\":\"" +
                hex(files[i].data) + "\"}";
    }
    want += "]}";
    std::ofstream(dir / "want.json") << want;
    std::string cmd = "/usr/bin/python3 " QP_MIME_CHECK " '" + (dir / "message.eml").string() +
                      "' '" + (dir / "want.json").string() + "'";
    // A nonzero exit of the checker fails the test; the checker's own output shows the difference.
    EXPECT_EQ(std::system(cmd.c_str()), 0)
        << "python's reading differs (see above); kept in " << dir;
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

TEST(ComposeRoundTrip, PythonReadsBackBodyAndFiles) {
    // The body mixes LF, CRLF and bare CR endings, trailing spaces and a trailing tab, a line of
    // over 300 characters, '=' signs and multibyte UTF-8, and it ends without a line break.
    std::string body = "First line with trailing spaces   \n" + std::string(300, 'L') +
                       " long line\r\nequals = signs == here\rUTF-8: Grüße, ¿qué? \xe2\x82\xac\n"
                       "tab at end\t\n\nlast line without break ";
    std::string big = pattern(57 * 1024 * 2 + 5);  // crosses the read pieces
    // The files cover a path with directories, large binary data, a name with a quote, and an
    // empty file.
    roundTrip(body, false,
              {{"/tmp/in/report.pdf", "application/pdf", "report.pdf", pattern(100)},
               {"big.bin", "application/octet-stream", "big.bin", big},
               {"we\"ird name.txt", "text/plain", "we\"ird name.txt", "a=b\n"},
               {"empty.csv", "text/csv", "empty.csv", ""}});
}

TEST(ComposeRoundTrip, HtmlSinglePartAndFilesWithoutBody) {
    // First an HTML message with no attachments, then a single attachment with an empty body.
    roundTrip("<html><body><p>" + std::string(200, 'h') + " = ü</p></body></html>", true, {});
    roundTrip("", false, {{"x.png", "image/png", "x.png", pattern(4000)}});
}

}  // namespace
}  // namespace quillpost::smtp
