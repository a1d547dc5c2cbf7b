// Rule selection and the rendering of a redirect answer's `location` and `cache-control`.

#include <algorithm>

#include "model/redirect/compiled.h"

namespace redirect {
namespace {

// Both members are views into the caller's URI text and live no longer than it. An absent query
// means there was no "?", an empty one that nothing followed it.
struct RequestUri {
    std::string_view path;
    std::optional<std::string_view> query;
};

// The raw path (before the query) and the raw query of a request URI. An empty path is "/";
// an authority-form target, with neither a scheme nor a path, gives the empty path.
RequestUri split_uri(std::string_view uri) {
    RequestUri out;
    const auto question = uri.find('?');
    if (question != std::string_view::npos) out.query = uri.substr(question + 1);
    std::string_view before_query = uri.substr(0, question);
    if (const auto scheme_end = before_query.find("://");
        scheme_end != std::string_view::npos && !before_query.starts_with('/')) {
        // Absolute form: the path begins at the first "/" after the authority.
        const auto path_start = before_query.find('/', scheme_end + 3);
        out.path = path_start == std::string_view::npos ? std::string_view("/") : before_query.substr(path_start);
        return out;
    }
    if (before_query.empty()) {
        out.path = "/";
    } else if (!before_query.starts_with('/')) {
        out.path = {};  // authority form (or asterisk): no path
    } else {
        out.path = before_query;
    }
    return out;
}

std::string_view trim_leading_slashes(std::string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    return text;
}

std::string_view trim_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// Joins with a single slash whatever the two sides bring: /new/ with /a, and /new with a, both
// give /new/a.
std::string join_path(std::string_view base, std::string_view remainder, PathMode mode) {
    if (mode == PathMode::replace) return std::string(base);
    // Nothing to append leaves the base as it is, trailing slash included: /new/ stays /new/.
    if (remainder.empty() || remainder == "/") return base.empty() ? std::string("/") : std::string(base);
    if (base.empty() || base == "/") return "/" + std::string(trim_leading_slashes(remainder));
    return std::string(trim_trailing_slashes(base)) + "/" + std::string(trim_leading_slashes(remainder));
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // be rejected as below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::string_view request_scheme(bool tls) { return tls ? "https" : "http"; }

}  // namespace

bool CompiledRule::matches(std::string_view routing_path, bool tls) const {
    if (source_scheme == SourceScheme::http && tls) return false;
    if (source_scheme == SourceScheme::https && !tls) return false;
    if (match_type == MatchType::exact) return routing_path == path_prefix;
    // The prefix "/" needs its own case: the boundary test below would look for a second slash at
    // index 1 and miss /a.
    if (path_prefix == "/" || routing_path == path_prefix) return true;
    // The byte after the prefix must be a slash, so /app takes /app/x but not /apple.
    return routing_path.starts_with(path_prefix) && routing_path.size() > path_prefix.size() &&
           routing_path[path_prefix.size()] == '/';
}

// Assembles origin, path, query and fragment in that order. The target supplies the origin and
// base path, and the path mode decides how much of the request path is joined on.
std::optional<std::string> CompiledRule::location(std::string_view request_host, bool tls, std::string_view uri) const {
    const RequestUri request = split_uri(uri);

    std::string_view remainder;
    switch (path_mode) {
        case PathMode::append: remainder = request.path; break;
        case PathMode::strip_prefix:
            // With prefix /old, /old/a leaves /a. This looks at the raw path, while matches() is
            // given the routing path; if the raw text does not begin with the prefix, the
            // remainder is empty and the target's path stands alone.
            remainder =
                request.path.starts_with(path_prefix) ? request.path.substr(path_prefix.size()) : std::string_view{};
            break;
        case PathMode::replace: break;
    }

    std::string origin;
    std::string_view base_path;
    std::optional<std::string_view> base_query;
    std::optional<std::string_view> fragment;
    if (const auto* url = std::get_if<UrlTarget>(&target)) {
        origin = url->origin;
        base_path = url->path;
        if (url->query) base_query = *url->query;
        if (url->fragment) fragment = *url->fragment;
    } else if (const auto* host = std::get_if<HostTarget>(&target)) {
        std::string_view scheme = request_scheme(tls);
        if (host->scheme == TargetScheme::http) scheme = "http";
        if (host->scheme == TargetScheme::https) scheme = "https";
        origin = std::string(scheme) + "://" + host->authority;
        // A host target has no path of its own, so replace mode always leads to "/" on that host.
        base_path = "/";
    } else {
        const auto& path = std::get<PathTarget>(target);
        origin = std::string(request_scheme(tls)) + "://" + std::string(request_host);
        base_path = path.path;
    }

    std::string out = origin + join_path(base_path, remainder, path_mode);

    std::optional<std::string_view> request_query;
    // An empty request query counts as none, so a request for /a? does not leave a bare "?" at the
    // end.
    if (query_mode == QueryMode::preserve && request.query && !request.query->empty()) request_query = request.query;
    if (base_query && base_query->empty()) base_query.reset();
    // The target's own query goes first: a=1 in the target and b=2 in the request give ?a=1&b=2.
    if (base_query && request_query) {
        out += "?" + std::string(*base_query) + "&" + std::string(*request_query);
    } else if (base_query) {
        out += "?" + std::string(*base_query);
    } else if (request_query) {
        out += "?" + std::string(*request_query);
    }
    if (fragment && !fragment->empty()) out += "#" + std::string(*fragment);

    // The check runs on the finished text because the request's host, path and query may all be
    // part of it.
    if (!is_valid_header_value(out)) return std::nullopt;
    return out;
}

std::string CompiledRule::cache_control() const {
    if (cache_seconds == 0) return "no-store";
    return "public, max-age=" + std::to_string(cache_seconds);
}

std::optional<http::Response> CompiledRule::response(std::string_view request_host, bool tls,
                                                     std::string_view uri) const {
    auto target = location(request_host, tls, uri);
    if (!target) return std::nullopt;
    http::Response out;
    out.status = status_code;
    out.headers.append(http::Token::location, *target);
    out.headers.append(http::Token::cache_control, cache_control());
    return out;
}

// The first hit is the best one only because compile() has sorted the rules. The pointer refers
// into `rules` and is valid as long as that vector is unchanged.
const CompiledRule* CompiledHost::match(std::string_view routing_path, bool tls) const {
    for (const auto& rule : rules) {
        if (rule.matches(routing_path, tls)) return &rule;
    }
    return nullptr;
}

}  // namespace redirect
