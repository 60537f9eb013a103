// The upstream client's reply reader: a fake upstream sends the input as everything it
// ever says (greeting, EHLO capabilities, replies), then closes its sending side; the
// client goes through a whole delivery and must stop with an error or succeed, never
// crash, hang or read without bound.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdint>
#include <cstdlib>

#include "smtp/engine.h"

using namespace quillpost;
using asio::ip::tcp;

namespace {

constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

struct loop {
    asio::io_context ctx;
    tcp::acceptor acc{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

asio::awaitable<void> upstream(tcp::socket sock, std::string says) {
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(says), kTok);
    (void)wn;
    asio::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTok);
        (void)n;
        if (ec) break;
    }
}

asio::awaitable<void> deliver(std::string hostport) {
    smtp::Timeouts t;
    t.Connect = t.Command = t.DataInit = t.DataBlock = t.DataTerm = std::chrono::seconds(10);
    smtp::session s(co_await asio::this_coro::executor, t);
    auto dl = smtp::session::clock::now() + std::chrono::seconds(10);
    if (!co_await s.connect(hostport, dl)) co_return;
    if (!co_await s.greeting(dl)) co_return;
    if (!co_await s.hello()) co_return;
    if (!co_await s.mail("a@x")) co_return;
    if (!co_await s.rcpt("b@x")) co_return;
    if (!co_await s.data()) co_return;
    if (!co_await s.writeData("Subject: x\r\n\r\n.body\n", smtp::DataForm::Raw)) co_return;
    if (!co_await s.endData()) co_return;
    (void)co_await s.quit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static loop* l = new loop();
    auto ep = l->acc.local_endpoint();
    asio::co_spawn(l->ctx, deliver(fmt::format("127.0.0.1:{}", ep.port())), asio::detached);
    // The connection is made by the client's coroutine; accept it here.
    l->ctx.restart();
    while (true) {
        l->ctx.poll();
        asio::error_code ec;
        l->acc.non_blocking(true);
        tcp::socket sock(l->ctx);
        l->acc.accept(sock, ec);
        if (!ec) {
            asio::co_spawn(l->ctx, upstream(std::move(sock), std::string(reinterpret_cast<const char*>(data), size)),
                           asio::detached);
            break;
        }
        if (l->ctx.stopped()) std::abort();  // the client gave up before connecting
    }
    l->ctx.run();
    return 0;
}
