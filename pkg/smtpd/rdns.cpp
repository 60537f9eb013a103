#include "smtpd/rdns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "netio/handoff.h"

namespace quillpost::smtpd {
namespace {

constexpr const char* kHostsPath = "/etc/hosts";

// Blocking getnameinfo calls need threads of their own. The pool is never destroyed:
// a lookup stuck in the resolver must not hold up the process's exit.
asio::thread_pool& lookupPool() {
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

// One session waiting for a name.
using pendingLookup = netio::Handoff<std::string>;

struct hashAddress {
    std::size_t operator()(const asio::ip::address& a) const {
        return std::hash<std::string>()(a.to_string());
    }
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
    std::mutex mu_;
    std::unordered_map<asio::ip::address, entry, hashAddress> entries_;
};

answerCache& cache() {
    static auto* c = new answerCache;  // never destroyed, like the pool
    return *c;
}

std::string systemLookup(const asio::ip::address& addr) {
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

using lookupFn = std::string (*)(const asio::ip::address&);
std::atomic<lookupFn> lookupName{systemLookup};

// Lookups queued or running, one per address, each with the sessions waiting for it.
// A session that connects while its address is being looked up joins that lookup
// instead of queueing another: a host that reconnects many times a second would
// otherwise fill the pool's queue with copies. A lookup whose sessions have all
// stopped waiting (they gave up, or they ended) before it began is not run at all:
// after a burst of connections from many addresses against a slow resolver, those
// lookups would keep every new client waiting its full limit for minutes.
class inFlight {
  public:
    // Adds a waiter for addr; true when it is the first, and the lookup is to be queued.
    bool join(const asio::ip::address& addr, const std::shared_ptr<pendingLookup>& w) {
        std::lock_guard lk(mu_);
        auto& waiters = flights_[addr];
        waiters.push_back(w);
        return waiters.size() == 1;
    }
    // Whether anyone still waits for addr; when no one does, the lookup is dropped.
    bool wanted(const asio::ip::address& addr) {
        std::lock_guard lk(mu_);
        auto it = flights_.find(addr);
        if (it == flights_.end()) return false;
        for (const auto& w : it->second)
            if (!w.expired()) return true;
        flights_.erase(it);
        return false;
    }
    // Ends the lookup of addr and hands back the sessions still waiting for it.
    std::vector<std::shared_ptr<pendingLookup>> finish(const asio::ip::address& addr) {
        std::vector<std::shared_ptr<pendingLookup>> live;
        std::lock_guard lk(mu_);
        auto it = flights_.find(addr);
        if (it == flights_.end()) return live;
        for (const auto& w : it->second)
            if (auto p = w.lock()) live.push_back(std::move(p));
        flights_.erase(it);
        return live;
    }

  private:
    std::mutex mu_;
    std::unordered_map<asio::ip::address, std::vector<std::weak_ptr<pendingLookup>>, hashAddress>
        flights_;
};

inFlight& flights() {
    static auto* f = new inFlight;  // never destroyed, like the pool
    return *f;
}

void runLookup(const asio::ip::address& addr) {
    if (!flights().wanted(addr)) return;
    std::string name = lookupName.load()(addr);
    // Stored even when every session gave up waiting: the next one finds it.
    cache().put(addr, name);
    for (auto& w : flights().finish(addr)) w->Deliver(name);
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
    auto name = co_await netio::AwaitHandoff<std::string>(
        [&](const std::shared_ptr<pendingLookup>& w) {
            if (flights().join(addr, w)) asio::post(lookupPool(), [addr] { runLookup(addr); });
        },
        limit);
    co_return name.value_or(std::string());
}

void SetLookupForTesting(std::string (*lookup)(const asio::ip::address&)) {
    lookupName.store(lookup ? lookup : systemLookup);
}

}  // namespace quillpost::smtpd
