/*
 * Writes the cache outcome of an answer into its response headers, as far as the settings allow.
 * annotate clears the old fields and writes the base ones; annotate_reason calls it and then
 * extends cache-status. annotate_transformed and annotate_resident_age add to that result, so they
 * have to run after annotate, whose clearing would drop their additions.
 */
#include "cache/annotate.h"

#include <string>

#include "base/ascii.h"
#include "http/header_names.h"

namespace cache {

namespace {

// A missing or non-textual cache-status gives the bare cache name, so the callers can append
// parameters without a special case.
std::string current_status(const http::Headers& h) {
    const auto v = h.get("cache-status");
    if (!v || !http::is_textual(*v)) return "ZelGate";
    return std::string(*v);
}

}  // namespace

void annotate(const Settings& settings, http::Headers& h, Decision decision, std::uint64_t hits,
              std::uint64_t ttl_remaining) {
    // Runs before the enabled test, so fields of these names that came with the headers go even
    // when nothing is written in their place.
    h.remove_if([](const http::Headers::Field& f) {
        return f.name == "x-cache" || f.name == "x-cache-hits" || f.name == "x-cache-status" ||
               f.name == "cache-status" || f.name == "x-cache-reason" || f.name == "x-cache-resident-age";
    });
    if (!settings.enabled) return;
    if (settings.expose_status) h.append("x-cache", name(decision));
    if (settings.expose_hits) h.append("x-cache-hits", std::to_string(hits));
    if (settings.expose_cache_status) {
        switch (decision) {
            case Decision::hit: h.append("cache-status", "ZelGate; hit; ttl=" + std::to_string(ttl_remaining)); break;
            case Decision::miss: h.append("cache-status", "ZelGate; fwd=uri-miss"); break;
            case Decision::bypass: h.append("cache-status", "ZelGate; fwd=bypass"); break;
        }
    }
}

void annotate_reason(const Settings& settings, http::Headers& h, Decision decision, std::uint64_t hits,
                     std::uint64_t ttl_remaining, Reason reason) {
    annotate(settings, h, decision, hits, ttl_remaining);
    if (!settings.enabled) return;
    if (settings.expose_status) h.append("x-cache-reason", name(reason));
    if (settings.expose_cache_status) {
        std::string value = current_status(h);
        value += "; detail=\"";
        value += name(reason);
        value += '"';
        h.set("cache-status", value);
    }
}

void annotate_transformed(const Settings& settings, http::Headers& h, bool transformed) {
    if (!settings.enabled || !transformed || !settings.expose_cache_status) return;
    std::string value = current_status(h);
    std::string_view rest = value;
    // Compares each part between semicolons, so a second call adds nothing. In "ZelGate; hit;
    // ttl=40" no part matches and the value gains "; transformed". The view points into value,
    // which may change only after the loop.
    for (;;) {
        const std::size_t semi = rest.find(';');
        if (base::iequals_ascii(base::trim_ascii(rest.substr(0, semi)), "transformed")) return;
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    value += "; transformed";
    h.set("cache-status", value);
}

void annotate_resident_age(const Settings& settings, http::Headers& h, std::uint64_t resident_seconds) {
    h.remove("x-cache-resident-age");
    if (settings.enabled && settings.expose_resident_age)
        h.append("x-cache-resident-age", std::to_string(resident_seconds));
}

}  // namespace cache
