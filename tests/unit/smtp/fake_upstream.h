// A scripted upstream SMTP server on loopback for the client tests. It runs on a thread
// of its own with blocking I/O, records every command line and the raw message data,
// and answers each command with a default reply unless the script says otherwise.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace smtptest {

// A self-signed certificate (P-256 key) made in memory for the test.
struct TestCert {
    std::string certPem;
    std::string keyPem;
};
TestCert makeCert(const std::string& san = "DNS:localhost,IP:127.0.0.1");

// Writes `text` to a new file in the temporary directory and returns its path.
std::string writeTempFile(const std::string& name, const std::string& text);

class FakeUpstream {
public:
    enum Mode { Plain, StartTLS, Implicit };

    // Replies are complete reply texts with their CR LF. Two special values:
    // kClose closes the connection instead of answering (appended to a reply: after
    // answering), kHang answers nothing.
    static constexpr const char* kClose = "<close>";
    static constexpr const char* kHang = "<hang>";

    FakeUpstream(Mode mode, std::string bindAddr = "127.0.0.1", int connections = 1,
                 TestCert cert = makeCert());
    ~FakeUpstream();

    uint16_t port() const { return port_; }

    // Extension lines after the first EHLO line (e.g. "AUTH PLAIN LOGIN", "8BITMIME").
    std::vector<std::string> ext{"AUTH PLAIN LOGIN"};
    std::string greeting = "220 fake.test ESMTP\r\n";
    // Scripted replies by verb ("EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT", "*",
    // "STARTTLS", "HELO", "." for the end of data, "" for a line inside an AUTH
    // exchange); each use takes the next one, then the default applies again.
    std::map<std::string, std::deque<std::string>> script;

    // Starts serving (after the script is set).
    void start();
    // Waits until the server thread has finished (the client closed or quit).
    void join();

    std::vector<std::string> lines();  // every command line, without CR LF
    std::string data();                // message data as received, up to and with ".\r\n"
    std::vector<bool> resumed();       // per TLS handshake: did it resume a session?
    std::vector<std::string> serverNames();  // per TLS handshake: the name asked for, or ""

private:
    void serve();
    void serveOne(asio::ip::tcp::socket sock);

    Mode mode_;
    int connections_;
    asio::io_context ctx_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ssl::context tlsCtx_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::string data_;
    std::vector<bool> resumed_;
    std::vector<std::string> serverNames_;
    std::atomic<int> accepted_{0};
    bool joined_ = false;
};

}  // namespace smtptest
