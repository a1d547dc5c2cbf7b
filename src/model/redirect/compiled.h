#pragma once
// The compiled form of a redirect host: listener bindings resolved, enabled rules with their
// targets parsed once and sorted into match order. Immutable and shared by the snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "http/message.h"
#include "model/redirect/host.h"
#include "model/vhost/listener.h"

namespace redirect {

// A URL target, normalised.
struct UrlTarget {
    // scheme "://" host [":" port], no trailing "/".
    std::string origin;
    // At least "/".
    std::string path;
    // Without "?" / "#"; absent when the URL had none.
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    friend bool operator==(const UrlTarget&, const UrlTarget&) = default;
};

// A host target: the authority exactly as configured, and the scheme to use.
struct HostTarget {
    std::string authority;
    TargetScheme scheme = TargetScheme::preserve;

    friend bool operator==(const HostTarget&, const HostTarget&) = default;
};

// A path target on the request's own authority, as configured.
struct PathTarget {
    std::string path;

    friend bool operator==(const PathTarget&, const PathTarget&) = default;
};

using CompiledTarget = std::variant<UrlTarget, HostTarget, PathTarget>;

struct CompiledRule {
    std::string id;
    std::string path_prefix;
    CompiledTarget target;
    std::uint32_t cache_seconds = 0;
    std::uint16_t status_code = 308;
    MatchType match_type = MatchType::prefix;
    QueryMode query_mode = QueryMode::preserve;
    SourceScheme source_scheme = SourceScheme::any;
    PathMode path_mode = PathMode::append;

    // Whether the rule takes a request with this routing path, with or without TLS.
    bool matches(std::string_view routing_path, bool tls) const;

    // The rendered `location` value for a request: its effective authority text, TLS flag and
    // URI as received (path and raw query). None when the result is not a valid header value.
    std::optional<std::string> location(std::string_view request_host, bool tls, std::string_view uri) const;

    // "public, max-age=<cache_seconds>", or "no-store" for 0.
    std::string cache_control() const;

    // The redirect answer: the rule's status, `location` then `cache-control`, an empty body.
    // None when the location cannot be rendered as a header value.
    std::optional<http::Response> response(std::string_view request_host, bool tls, std::string_view uri) const;

    friend bool operator==(const CompiledRule&, const CompiledRule&) = default;
};

struct CompiledHost {
    std::string id;
    std::vector<vhost::Listener> bindings;
    // Enabled rules in match order: longer prefix first, exact before prefix, then document order.
    std::vector<CompiledRule> rules;
    bool http2_enabled = true;
    bool http3_enabled = true;

    // The first rule, in match order, that takes the request; null when none does.
    const CompiledRule* match(std::string_view routing_path, bool tls) const;
};

// Compiles a host that passed `Host::validate`. `bindings` are the socket bindings its frontend
// resolved to against the document's named listeners (the configuration compile resolves every
// frontend once, for the host-name claims, and hands the result in).
base::Result<CompiledHost> compile(const Host& host, std::vector<vhost::Listener> bindings);

}  // namespace redirect
