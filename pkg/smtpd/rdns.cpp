#include "smtpd/rdns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace quillpost::smtpd {
namespace {

// Blocking getnameinfo calls need threads of their own. The pool is never destroyed:
// a lookup stuck in the resolver must not hold up the process's exit.
asio::thread_pool& lookupPool() {
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

struct pendingLookup {
    explicit pendingLookup(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::string name;
    bool done = false;  // written and read on the waiting session's executor only
};

std::string lookupName(const asio::ip::address& addr) {
    asio::ip::tcp::endpoint ep(addr, 0);
    char host[NI_MAXHOST];
    if (::getnameinfo(ep.data(), static_cast<socklen_t>(ep.size()), host, sizeof host, nullptr,
                      0, NI_NAMEREQD) != 0)
        return {};
    return host;
}

}  // namespace

asio::awaitable<std::string> ReverseLookup(asio::ip::address addr,
                                           std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<pendingLookup>(ex);
    st->timer.expires_after(limit);
    asio::post(lookupPool(), [st, addr, ex, work = asio::make_work_guard(ex)]() {
        std::string name = lookupName(addr);
        asio::post(ex, [st, name = std::move(name)]() mutable {
            st->name = std::move(name);
            st->done = true;
            st->timer.cancel();
        });
    });
    co_await st->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return st->done ? st->name : std::string();
}

}  // namespace quillpost::smtpd
