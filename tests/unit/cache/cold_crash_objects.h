#pragma once
// The objects of the crash test: their targets and bodies, known to the writer and the checker.

#include <chrono>
#include <string>

#include "cache/cache.h"

namespace cold_crash {

inline constexpr std::uint64_t kRevision = 11;
// Every write has a key of its own: a reported object is never rewritten.
inline std::string target(int round, int i) { return "/r" + std::to_string(round) + "/k" + std::to_string(i); }

inline std::string body(const std::string& target) {
    std::string out = "the body of " + target + "\n";
    while (out.size() < 48 * 1024) out += out;
    return out;
}

inline cache::Entry entry(const cache::Ticket& t, std::string body) {
    cache::Entry e;
    e.headers = std::make_shared<const http::Headers>();
    e.scope = t->scope;
    e.scheme = t->scheme;
    e.authority = t->authority;
    e.domain = t->domain;
    e.path = t->path;
    e.target = t->target;
    e.created_at = std::chrono::system_clock::now();
    e.body = std::make_shared<const std::string>(std::move(body));
    e.base_key = t->base_key;
    e.ttl = 3600;
    e.stored_instant = e.resident_since = e.last_access = std::chrono::steady_clock::now();
    return e;
}

}  // namespace cold_crash
