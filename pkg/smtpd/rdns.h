// Reverse DNS lookups of client addresses, off the I/O threads.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <string>

namespace quillpost::smtpd {

// The first name the platform resolver gives for `addr` (a name found in DNS with its
// final dot), or "" when it has none, fails, or does not answer within `limit`. The
// lookup itself runs on a small pool of threads of its own, so a slow or dead resolver
// delays only the sessions waiting on it, never the I/O threads or each other's queue
// beyond the pool's width. Answers are remembered for a minute ("no name" for ten
// seconds).
asio::awaitable<std::string> ReverseLookup(asio::ip::address addr,
                                           std::chrono::steady_clock::duration limit);

// Puts `lookup` in place of the platform resolver (nullptr: the resolver again), for
// tests that need a slow or counting one.
void SetLookupForTesting(std::string (*lookup)(const asio::ip::address&));

// Whether the host table at `path` (the format of /etc/hosts) lists `addr`.
bool InHostsTable(const asio::ip::address& addr, const std::string& path);

// An IPv4 address seen on a dual-stack socket (::ffff:a.b.c.d) as the IPv4 address it
// is; any other address unchanged.
asio::ip::address plainAddress(asio::ip::address a);

}  // namespace quillpost::smtpd
