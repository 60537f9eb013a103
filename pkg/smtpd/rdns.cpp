#include "smtpd/rdns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace quillpost::smtpd {
namespace {

constexpr const char* kHostsPath = "/etc/hosts";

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

// Recent answers, so that a client that connects again and again (a printer, an
// application sending one message per connection) is looked up once a minute rather
// than on every connection. Names are kept for a minute, "no name" for ten seconds;
// the table is emptied whenever it reaches its bound.
class answerCache {
  public:
    static constexpr std::size_t kMaxEntries = 8192;
    static constexpr auto kNameTTL = std::chrono::seconds(60);
    static constexpr auto kNoNameTTL = std::chrono::seconds(10);

    std::optional<std::string> get(const asio::ip::address& addr) {
        std::lock_guard lk(mu_);
        auto it = entries_.find(addr);
        if (it == entries_.end()) return std::nullopt;
        if (std::chrono::steady_clock::now() >= it->second.expires) {
            entries_.erase(it);
            return std::nullopt;
        }
        return it->second.name;
    }

    void put(const asio::ip::address& addr, const std::string& name) {
        auto ttl = name.empty() ? std::chrono::steady_clock::duration(kNoNameTTL)
                                : std::chrono::steady_clock::duration(kNameTTL);
        std::lock_guard lk(mu_);
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_[addr] = entry{name, std::chrono::steady_clock::now() + ttl};
    }

  private:
    struct entry {
        std::string name;
        std::chrono::steady_clock::time_point expires;
    };
    struct hashAddr {
        std::size_t operator()(const asio::ip::address& a) const {
            return std::hash<std::string>()(a.to_string());
        }
    };
    std::mutex mu_;
    std::unordered_map<asio::ip::address, entry, hashAddr> entries_;
};

answerCache& cache() {
    static auto* c = new answerCache;  // never destroyed, like the pool
    return *c;
}

std::string lookupName(const asio::ip::address& addr) {
    asio::ip::tcp::endpoint ep(addr, 0);
    char host[NI_MAXHOST];
    if (::getnameinfo(ep.data(), static_cast<socklen_t>(ep.size()), host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return {};
    std::string name = host;
    // The C resolver drops the final dot of a name found in DNS; a name from the local
    // host table is given as written there.
    if (!name.empty() && name.back() != '.' && !InHostsTable(addr, kHostsPath)) name += '.';
    return name;
}

}  // namespace

asio::ip::address plainAddress(asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool InHostsTable(const asio::ip::address& addr, const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line.resize(std::min(line.find('#'), line.size()));
        std::istringstream fields(line);
        std::string first, name;
        if (!(fields >> first >> name)) continue;
        asio::error_code ec;
        auto listed = asio::ip::make_address(first, ec);
        if (ec) continue;
        if (plainAddress(listed) == addr) return true;
    }
    return false;
}

asio::awaitable<std::string> ReverseLookup(asio::ip::address addr,
                                           std::chrono::steady_clock::duration limit) {
    if (auto hit = cache().get(addr)) co_return *hit;
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<pendingLookup>(ex);
    st->timer.expires_after(limit);
    asio::post(lookupPool(), [st, addr, ex, work = asio::make_work_guard(ex)]() {
        std::string name = lookupName(addr);
        // Stored even when the session gave up waiting: the next one finds it.
        cache().put(addr, name);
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
