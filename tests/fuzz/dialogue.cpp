#include "dialogue.h"

#include <asio/experimental/as_tuple.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>

#include "smtpd/session.h"

namespace quillpost::fuzz {

namespace {

using asio::ip::tcp;
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
// Replies beyond this are not kept (a run cannot make the harness grow without bound).
constexpr std::size_t kMaxReplies = 1 << 20;

struct loop {
    asio::io_context ctx;
    tcp::acceptor acc{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

loop& theLoop() {
    static loop* l = new loop();  // lives as long as the process; never torn down mid-run
    return *l;
}

asio::awaitable<void> serveOne(std::shared_ptr<const smtpd::Server> srv, tcp::socket sock) {
    smtpd::session s(std::move(srv), std::move(sock));
    co_await s.serve();
}

asio::awaitable<void> driveClient(tcp::socket sock, std::string input, std::string* out) {
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(input), kTok);
    (void)wn;
    asio::error_code ignored;
    if (!wec) sock.shutdown(tcp::socket::shutdown_send, ignored);
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTok);
        if (out->size() < kMaxReplies) out->append(buf, n);
        if (ec) break;
    }
}

}  // namespace

std::string RunDialogue(std::shared_ptr<const smtpd::Server> srv, std::string_view clientBytes) {
    loop& l = theLoop();
    // libFuzzer's timer signal may interrupt these blocking calls: try again then.
    tcp::socket client(l.ctx);
    asio::error_code ec;
    do {
        client.close(ec);
        client.connect(l.acc.local_endpoint(), ec);
    } while (ec == asio::error::interrupted);
    if (ec) throw asio::system_error(ec, "connect");
    const tcp::endpoint mine = client.local_endpoint(ec);
    if (ec) throw asio::system_error(ec, "local endpoint");
    // A connect cut short by the signal may still have completed in the kernel: that
    // orphan waits in the backlog as well, and serving it instead of this run's
    // connection would leave this client waiting for replies for ever.
    tcp::socket server(l.ctx);
    for (;;) {
        l.acc.accept(server, ec);
        if (ec == asio::error::interrupted) continue;
        if (ec) throw asio::system_error(ec, "accept");
        asio::error_code peerErr;
        if (server.remote_endpoint(peerErr) == mine && !peerErr) break;
        server.close(peerErr);
    }
    std::string out;
    asio::co_spawn(l.ctx, serveOne(std::move(srv), std::move(server)), asio::detached);
    asio::co_spawn(l.ctx, driveClient(std::move(client), std::string(clientBytes), &out),
                   asio::detached);
    l.ctx.restart();
    l.ctx.run();
    return out;
}

bool RepliesWellFormed(std::string_view r, std::string* bad) {
    while (!r.empty()) {
        auto crlf = r.find("\r\n");
        std::string_view line = r.substr(0, crlf);
        bool ok = crlf != std::string_view::npos && line.size() >= 4 &&
                  line.substr(0, 3).find_first_not_of("0123456789") == std::string_view::npos &&
                  (line[3] == ' ' || line[3] == '-') && line.find('\n') == std::string_view::npos;
        if (!ok) {
            if (bad) *bad = std::string(line);
            return false;
        }
        r.remove_prefix(crlf + 2);
    }
    return true;
}

std::string Base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace quillpost::fuzz
