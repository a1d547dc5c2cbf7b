// Compilation of a validated redirect host into its immutable form.

#include <algorithm>

#include "model/config/authority.h"
#include "model/redirect/compiled.h"
#include "url/url.h"

namespace redirect {
namespace {

// Picks the variant alternative for the rule's target type. A failure here ends the compile of the
// whole host.
base::Result<CompiledTarget> compile_target(const Rule& rule) {
    switch (rule.target_type) {
        case TargetType::url: {
            auto target = ZG_TRY(url::parse(rule.target));
            // The parts stay separate so that location() can put the request's path and query in
            // front of the fragment.
            return UrlTarget{target.origin(), target.path, target.query, target.fragment};
        }
        case TargetType::host: {
            // Only the success of the split counts; its result is dropped and the text is kept as
            // configured.
            ZG_TRY(config::split_authority(rule.target));
            return HostTarget{rule.target, rule.target_scheme};
        }
        case TargetType::path: return PathTarget{rule.target};
    }
    return base::fail("unknown redirect target type");
}

// Longer prefix first; at equal length exact before prefix; otherwise configuration order.
bool match_order(const CompiledRule& a, const CompiledRule& b) {
    // CompiledHost::match takes the first hit, so /a/b has to come before /a, and an exact /a
    // before a prefix /a.
    if (a.path_prefix.size() != b.path_prefix.size()) return a.path_prefix.size() > b.path_prefix.size();
    return a.match_type == MatchType::exact && b.match_type == MatchType::prefix;
}

}  // namespace

base::Result<CompiledHost> compile(const Host& host, std::vector<vhost::Listener> bindings) {
    CompiledHost out;
    out.id = host.id;
    out.bindings = std::move(bindings);
    for (const Rule& rule : host.rules) {
        // Disabled rules have been validated like the others, but they are dropped here and
        // match() never sees them.
        if (!rule.enabled) continue;
        out.rules.push_back(CompiledRule{
            .id = rule.id,
            .path_prefix = rule.path_prefix,
            .target = ZG_TRY(compile_target(rule)),
            .cache_seconds = rule.cache_seconds,
            .status_code = rule.status_code,
            .match_type = rule.match_type,
            .query_mode = rule.query_mode,
            .source_scheme = rule.source_scheme,
            .path_mode = rule.path_mode,
        });
    }
    // The sort must be stable, because match_order treats rules that differ only in source scheme
    // as equal.
    std::stable_sort(out.rules.begin(), out.rules.end(), match_order);
    out.http2_enabled = host.http2_enabled;
    out.http3_enabled = host.http3_enabled;
    return out;
}

}  // namespace redirect
