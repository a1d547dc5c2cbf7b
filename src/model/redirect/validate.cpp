// The checks of a redirect host, in the order their messages are reported, with the
// normalisations they make in place.

#include <algorithm>
#include <array>

#include "model/acl/routing_path.h"
#include "model/config/authority.h"
#include "model/config/host_names.h"
#include "model/config/ids.h"
#include "model/config/text.h"
#include "model/redirect/host.h"
#include "url/url.h"

namespace redirect {
namespace {

// At least one byte, "/" first, no "?" or "#", every byte visible ASCII or above.
bool is_plain_absolute_path(std::string_view path, std::size_t max_bytes) {
    // The empty test has to come first, since front() on an empty view is undefined.
    if (path.empty() || path.front() != '/' || path.size() > max_bytes) return false;
    return std::all_of(path.begin(), path.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x21 && c != 0x7F && c != '?' && c != '#';
    });
}

base::Status validate_name(Host& host) {
    // The id is filled in before trimming, so a name made only of whitespace does not fall back to
    // it but trims to nothing and fails.
    if (host.name.empty()) host.name = host.id;
    host.name = std::string(config::trim_unicode_whitespace(host.name));
    if (host.name.empty() || host.name.size() > kMaxNameBytes || config::has_control_character(host.name)) {
        return base::fail("redirect name must be 1..96 bytes without controls");
    }
    return {};
}

base::Status validate_prefix(Rule& rule) {
    if (!is_plain_absolute_path(rule.path_prefix, kMaxPathPrefixBytes)) {
        return base::fail("invalid redirect path prefix");
    }
    std::string_view prefix = rule.path_prefix;
    // Trailing slashes go, so /app/ and /app become the same prefix for the overlap check and for
    // the boundary test in matches(). A single "/" is kept.
    if (prefix != "/") {
        while (prefix.ends_with('/')) prefix.remove_suffix(1);
    }
    // The prefix is stored in routing form because matches() compares it with a routing path.
    rule.path_prefix = ZG_TRY(acl::routing_path(prefix));
    return {};
}

base::Status validate_url_target(std::string_view target) {
    auto parsed = url::parse(target);
    if (!parsed) return base::fail(std::move(parsed.error()).context("invalid redirect URL"));
    // The scheme is tested before the host, so a URL with another scheme and no host is reported
    // for its scheme.
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return base::fail("redirect URL scheme must be http or https");
    }
    if (!parsed->host) return base::fail("redirect URL requires a host");
    // The password has its own test, so one given with an empty username is refused too.
    if (!parsed->username.empty() || parsed->password_given) {
        return base::fail("redirect URL must not contain credentials");
    }
    return {};
}

base::Status validate_host_target(std::string_view target) {
    // This test runs before the parsing, so user:pass@host gets the credentials message and not a
    // host/port error.
    if (target.find('@') != std::string_view::npos) {
        return base::fail("redirect host must not contain credentials");
    }
    auto authority = config::split_authority(target);
    if (!authority) return base::fail(std::move(authority.error()).context("invalid redirect host/port"));
    // The target must satisfy both parsers. Neither result is kept, and the text stays as
    // configured.
    auto host = config::request_host(target);
    if (!host) return base::fail(std::move(host.error()).context("invalid redirect host/port"));
    return {};
}

base::Status validate_path_target(std::string_view target) {
    if (!is_plain_absolute_path(target, kMaxTargetBytes)) {
        return base::fail("redirect path target must be an absolute path without query or fragment");
    }
    // Only acceptance by routing_path matters; unlike path_prefix, the target is not rewritten.
    auto routing = acl::routing_path(target);
    if (!routing) return base::fail(std::move(routing.error()));
    return {};
}

base::Status validate_target(const Rule& rule) {
    // The length is settled before the type is looked at, so the checks for each type never get an
    // empty target.
    if (rule.target.empty() || rule.target.size() > kMaxTargetBytes) {
        return base::fail("redirect target must be 1..2048 bytes");
    }
    switch (rule.target_type) {
        case TargetType::url: return validate_url_target(rule.target);
        case TargetType::host: return validate_host_target(rule.target);
        case TargetType::path: return validate_path_target(rule.target);
    }
    return {};
}

// Two rules overlap when some request could fit both at equal rank. For the same prefix, http
// beside https is allowed, but any beside https is not. An exact /a may stand beside a prefix /a,
// because the match order puts the exact one first.
bool overlaps(const Rule& a, const Rule& b) {
    return a.path_prefix == b.path_prefix && a.match_type == b.match_type &&
           (a.source_scheme == SourceScheme::any || b.source_scheme == SourceScheme::any ||
            a.source_scheme == b.source_scheme);
}

constexpr std::array<std::uint16_t, 5> kRedirectStatuses = {301, 302, 303, 307, 308};

// Checks one rule against those before it, which are already normalised. Disabled rules take part
// as well, so they also reserve their id and prefix.
base::Status validate_rule(Rule& rule, std::span<const Rule> earlier) {
    const bool repeated_id =
        std::any_of(earlier.begin(), earlier.end(), [&](const Rule& other) { return other.id == rule.id; });
    if (!config::valid_id(rule.id) || repeated_id) return base::fail("invalid/duplicate redirect rule id");
    // This must run before the overlap and self-redirect tests, which compare the normalised
    // prefix.
    ZG_TRY_STATUS(validate_prefix(rule));
    if (std::find(kRedirectStatuses.begin(), kRedirectStatuses.end(), rule.status_code) == kRedirectStatuses.end()) {
        return base::fail("redirect status_code must be 301, 302, 303, 307 or 308");
    }
    if (rule.cache_seconds > kMaxCacheSeconds) return base::fail("redirect cache_seconds must be <= 31536000");
    ZG_TRY_STATUS(validate_target(rule));
    for (const Rule& other : earlier) {
        if (overlaps(rule, other)) return base::fail("overlapping redirect rules for {}", rule.path_prefix);
    }
    // Replace mode ignores the request path, so a target /a on prefix /a would send a request for
    // /a back to itself.
    if (rule.target_type == TargetType::path && rule.path_mode == PathMode::replace &&
        rule.target == rule.path_prefix) {
        return base::fail("redirect rule {} is an unconditional self-redirect", rule.id);
    }
    return {};
}

}  // namespace

// Stops at the first failure; normalisations made up to that point stay in the object.
base::Status Host::validate() {
    if (!config::valid_id(id)) return base::fail("invalid redirect id");
    ZG_TRY_STATUS(validate_name(*this));
    ZG_TRY_STATUS(
        vhost::normalize_hostnames(frontend.hosts, "redirect requires 1..16 hostnames", "duplicate redirect hostname"));
    if (frontend.listener_ids.empty() || frontend.listener_ids.size() > kMaxListeners) {
        return base::fail("redirect requires 1..16 named listeners");
    }
    // Added before the loop, so the default rule passes through the same checks as a configured
    // one.
    if (rules.empty()) rules.push_back(Rule::defaults());
    if (rules.size() > kMaxRulesPerHost) return base::fail("at most 64 rules per redirect host");
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // The span holds the i rules already checked, so each pair is compared once and the later
        // rule is reported. For the first rule it is empty.
        ZG_TRY_STATUS(validate_rule(rules[i], std::span<const Rule>(rules.data(), i)));
    }
    return {};
}

}  // namespace redirect
