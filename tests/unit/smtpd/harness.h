// A real server on loopback and a raw line client that sends exact bytes and reads
// exact replies, every wait bounded.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "smtpd/smtpd.h"

namespace qtest {

using asio::ip::tcp;
using namespace std::chrono_literals;
namespace smtpd = quillpost::smtpd;

inline smtpd::Server baseServer() {
    smtpd::Server s;
    s.Hostname = "mx.test";
    s.Appname = "qtest";
    s.Timeout = std::chrono::seconds(10);
    return s;
}

// Runs Serve on its own thread until destroyed.
class TestServer {
  public:
    explicit TestServer(smtpd::Server s, std::string addr = "127.0.0.1:0") : srv_(std::move(s)) {
        srv_.Addr = std::move(addr);
        auto acc = srv_.Listen(ctx_.get_executor());
        if (!acc) throw std::runtime_error(acc.error().text);
        port = acc->local_endpoint().port();
        asio::co_spawn(ctx_, srv_.Serve(std::move(*acc)), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~TestServer() {
        ctx_.stop();
        thread_.join();
    }
    unsigned short port = 0;

  private:
    smtpd::Server srv_;
    asio::io_context ctx_;
    std::thread thread_;
};

// A self-signed certificate made once per test run with the openssl command.
struct Cert {
    std::string crt, key;
    static const Cert& get() {
        static Cert c = [] {
            auto dir = std::filesystem::temp_directory_path() /
                       ("smtpd-test-" + std::to_string(::getpid()));
            std::filesystem::create_directories(dir);
            Cert c{(dir / "c.pem").string(), (dir / "k.pem").string()};
            std::string cmd =
                "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " +
                c.key + " -out " + c.crt + " -days 2 -subj /CN=localhost >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
            return c;
        }();
        return c;
    }
};

inline std::shared_ptr<asio::ssl::context> serverTLS() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(Cert::get().crt);
    ctx->use_private_key_file(Cert::get().key, asio::ssl::context::pem);
    return ctx;
}

class Client {
  public:
    explicit Client(unsigned short port, bool tlsFromStart = false,
                    const char* host = "127.0.0.1") {
        sock_.connect({asio::ip::make_address(host), port});
        if (tlsFromStart) {
            EXPECT_FALSE(startTLS()) << "handshake";
        }
    }

    // Only opens the socket; connect() later.
    explicit Client(std::nullptr_t) { sock_.open(tcp::v4()); }
    void connect(unsigned short port) {
        sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    void send(const std::string& s) {
        asio::error_code ec;
        if (tls_)
            asio::write(*tls_, asio::buffer(s), ec);
        else
            asio::write(sock_, asio::buffer(s), ec);
    }

    // One line without its CR LF; "<closed>" at the end of the stream, "<timeout>" when
    // nothing came within the wait.
    std::string line(std::chrono::milliseconds wait = 10s) {
        auto pos = buf_.find("\r\n");
        if (pos == std::string::npos) {
            asio::error_code ec = run(
                [&](auto h) {
                    if (tls_)
                        asio::async_read_until(*tls_, asio::dynamic_buffer(buf_), "\r\n", h);
                    else
                        asio::async_read_until(sock_, asio::dynamic_buffer(buf_), "\r\n", h);
                },
                wait);
            if (ec == asio::error::timed_out) return "<timeout>";
            end_ = ec;
            if (ec) return "<closed>";
            pos = buf_.find("\r\n");
        }
        std::string l = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return l;
    }

    // How the stream ended when line() said "<closed>": over TLS, eof only when the
    // server sent its closure alert first.
    asio::error_code end() const { return end_; }

    // A whole reply; the lines of a multi-line reply joined by CR LF.
    std::string reply() {
        std::string last = line();
        std::string r = last;
        while (last.size() >= 4 && last[3] == '-') {
            last = line();
            r += "\r\n" + last;
        }
        return r;
    }

    std::string cmd(const std::string& s) {
        send(s + "\r\n");
        return reply();
    }

    // Client side of a TLS handshake; returns the error.
    asio::error_code startTLS() {
        tlsCtx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        tlsCtx_->set_verify_mode(asio::ssl::verify_none);
        tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *tlsCtx_);
        auto ec = run(
            [&](auto h) {
                tls_->async_handshake(asio::ssl::stream_base::client,
                                      [h](asio::error_code e) { h(e, 0); });
            },
            10s);
        if (ec) tls_.reset();
        return ec;
    }

    tcp::socket& socket() { return sock_; }

  private:
    template <class Start>
    asio::error_code run(Start start, std::chrono::milliseconds wait) {
        asio::error_code result;
        bool done = false;
        start([&](asio::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        io_.restart();
        io_.run_for(wait);
        if (!done) {
            sock_.cancel();
            io_.restart();
            io_.run();
            return asio::error::timed_out;
        }
        return result;
    }

    asio::io_context io_;
    tcp::socket sock_{io_};
    std::unique_ptr<asio::ssl::context> tlsCtx_;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
    std::string buf_;
    asio::error_code end_;
};

// One step of a scripted dialogue: the bytes sent (CR LF added) and the exact reply.
struct Step {
    std::string send;
    std::string expect;
};

inline void runScript(Client& c, const std::vector<Step>& steps) {
    for (const auto& s : steps) EXPECT_EQ(c.cmd(s.send), s.expect) << "after sending: " << s.send;
}

inline const std::string kGreeting = "220 mx.test qtest ESMTP Service ready";

}  // namespace qtest
