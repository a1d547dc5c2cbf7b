/*
 * Picks the certificate pair for a server name from a map of patterns. resolve() normalises the
 * name, tries it whole, then as ever shorter wildcards, and ends with the fallback. The map and
 * the fallback are set in the constructor and not changed afterwards, so concurrent lookups need
 * no lock.
 */
#include "tls/resolver.h"

#include <algorithm>

#include <fmt/format.h>

#include "model/config/host_names.h"

namespace tls {

Resolver::Resolver(std::unordered_map<std::string, std::shared_ptr<const LoadedPair>> names,
                   std::shared_ptr<const LoadedPair> fallback)
    : names_(std::move(names)), fallback_(std::move(fallback)) {}

std::shared_ptr<const LoadedPair> Resolver::resolve(std::optional<std::string_view> server_name) const {
    if (!server_name) return fallback_;
    const auto name = config::normalize_host(*server_name);
    if (!name) return fallback_;
    if (auto found = names_.find(*name); found != names_.end()) return found->second;
    // Candidates "*." + the name without its first k labels, while two labels remain.
    std::string_view rest = *name;
    // For "a.b.example.com" this tries "*.b.example.com", then "*.example.com", and stops at
    // "com". The longest matching pattern wins.
    while (true) {
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
        if (rest.find('.') == std::string_view::npos) break;
        if (auto found = names_.find("*." + std::string(rest)); found != names_.end()) return found->second;
    }
    return fallback_;
}

std::vector<std::pair<std::string, std::shared_ptr<const LoadedPair>>> Resolver::entries() const {
    std::vector<std::pair<std::string, std::shared_ptr<const LoadedPair>>> out(names_.begin(), names_.end());
    // The map has no defined order; sorting makes the output of debug_text() repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::string Resolver::debug_text() const {
    std::vector<std::string> patterns;
    for (const auto& [pattern, pair] : entries()) patterns.push_back(fmt::format("\"{}\"", pattern));
    return fmt::format("Resolver {{ names: [{}], fallback: LoadedPair }}", fmt::join(patterns, ", "));
}

std::string FixedResolver::debug_text() const { return "Fixed(LoadedPair)"; }

}  // namespace tls
