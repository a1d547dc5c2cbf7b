/*
 * Turns an invalidation request into a matcher and tests cached objects against it.
 * `compile_matcher` checks and normalises the value once, so that `matcher_matches` can run for
 * many objects without parsing it again. Path selectors compare the target as written first and
 * then its routed form, which lets different spellings of one path meet. Regex selectors search
 * the full URL text in both forms. Apart from the compiled pattern that copies of a matcher share,
 * no state is kept between calls.
 */
#include "cache/invalidation.h"

#include <re2/re2.h>

#include "base/ascii.h"
#include "model/acl/routing_path.h"
#include "url/url.h"

namespace cache {

// Defined here so that users of the header need no RE2. The constructor does not report a bad
// pattern; `re.ok()` has to be checked before use.
struct CompiledPattern {
    explicit CompiledPattern(std::string_view pattern, const RE2::Options& options) : re(pattern, options) {}
    RE2 re;
};

namespace {

// In bytes, and applied before the white space is trimmed; tags and regexes have tighter limits of
// their own after trimming.
constexpr std::size_t kMaxValue = 8192;

// The length of a Unicode white-space character encoded at the start (or end) of `text`.
std::size_t leading_space(std::string_view t) {
    // Returns a length in bytes from 1 to 3, or 0 when the text starts with something else or is
    // empty.
    if (t.empty()) return 0;
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed, and the
    // comparisons below would fail.
    const auto u = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    const unsigned char c = u(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The two-byte forms of U+0085 and U+00A0.
    if (t.size() >= 2 && c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
    if (t.size() >= 3) {
        if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
        // Last bytes 0x80 to 0x8A stand for U+2000 to U+200A; the other three are U+2028, U+2029
        // and U+202F.
        if (c == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF)) return 3;
        if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

std::size_t trailing_space(std::string_view t) {
    // Tries tails of 1, 2 and 3 bytes and accepts one that is a single white-space character as a
    // whole. For a text ending in C2 A0, the tail A0 gives 0 and the tail C2 A0 gives 2, which
    // equals its length.
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
        const std::string_view tail = t.substr(t.size() - n);
        if (leading_space(tail) == n) return n;
    }
    return 0;
}

// Each round removes at least one byte, so both loops end, at the latest on an empty view. The
// result points into the argument's storage.
std::string_view trim_unicode(std::string_view t) {
    while (std::size_t n = leading_space(t)) t.remove_prefix(n);
    while (std::size_t n = trailing_space(t)) t.remove_suffix(n);
    return t;
}

// Spelled out in ASCII ranges, so the answer does not depend on the locale. Spaces and commas are
// refused.
bool is_tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
}

// Calls `f` with the object's routed target; false when it has none.
template <typename F>
bool with_routed(const MatchSubject& o, F&& f) {
    // A non-null pointer means the caller has already done the work, even if the optional is
    // empty: then the target has no routed form and is not parsed again.
    if (o.routed != nullptr) return o.routed->has_value() && f(**o.routed);
    const auto routed = routed_target(o.target);
    return routed && f(*routed);
}

// `has_query` is left out on purpose of the comparison, so "/a?" and "/a" are equal.
bool routed_exact(const RoutedTarget& value, const RoutedTarget& target) {
    return target.path == value.path && target.query == value.query;
}

bool routed_prefix(const RoutedTarget& value, const RoutedTarget& target) {
    // Once the value has a query its path is complete and must be equal: "/a?x=1" covers "/a?x=10"
    // but not "/ab?x=1". Without a query the path is a plain text prefix, so "/a" also covers
    // "/ab".
    if (value.has_query) return target.path == value.path && target.query.starts_with(value.query);
    return target.path.starts_with(value.path);
}

bool regex_finds(const CompiledPattern& pattern, const MatchSubject& o, std::string_view target) {
    std::string text;
    // The 3 is the length of "://". The target brings its own leading slash, so none is added.
    text.reserve(o.scheme.size() + 3 + o.authority.size() + target.size());
    text.append(o.scheme).append("://").append(o.authority).append(target);
    // An unanchored search: the pattern may match anywhere in the text unless it has anchors
    // itself.
    return RE2::PartialMatch(text, pattern.re);
}

}  // namespace

std::string RoutedTarget::text() const {
    if (query.empty()) return path;
    std::string out;
    out.reserve(path.size() + 1 + query.size());
    out.append(path).append("?").append(query);
    return out;
}

std::optional<RoutedTarget> routed_target(std::string_view target) {
    // Refuses empty targets and any other form that does not begin with a slash.
    if (!target.starts_with('/')) return std::nullopt;
    const std::size_t question = target.find('?');
    // With no "?" the position is `npos`, and `substr` then takes the whole target. Only the path
    // is normalised; the query is kept as written.
    auto path = acl::routing_path(target.substr(0, question));
    if (!path) return std::nullopt;
    RoutedTarget routed{.path = std::move(*path)};
    if (question != std::string_view::npos) {
        routed.query = std::string(target.substr(question + 1));
        routed.has_query = true;
    }
    return routed;
}

std::string_view describe(InvalidationOperation op) { return op == InvalidationOperation::purge ? "Purge" : "Ban"; }
std::string_view name(InvalidationOperation op) { return op == InvalidationOperation::purge ? "purge" : "ban"; }

std::string_view describe(InvalidationSelector s) {
    switch (s) {
        case InvalidationSelector::exact: return "Exact";
        case InvalidationSelector::prefix: return "Prefix";
        case InvalidationSelector::tag: return "Tag";
        case InvalidationSelector::regex: return "Regex";
        case InvalidationSelector::cache_key: return "CacheKey";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

// These spellings equal the JSON names of the selectors, and the answers and BAN views carry them.
std::string_view name(InvalidationSelector s) {
    switch (s) {
        case InvalidationSelector::exact: return "exact";
        case InvalidationSelector::prefix: return "prefix";
        case InvalidationSelector::tag: return "tag";
        case InvalidationSelector::regex: return "regex";
        case InvalidationSelector::cache_key: return "cache_key";
    }
    return "";
}

// Stops at the first failed check. Values are stored in the form in which `matcher_matches`
// compares them, so a change here needs a matching change there.
base::Result<SelectorMatcher> compile_matcher(const InvalidationRequest& request) {
    if (request.value.empty()) return base::fail("invalidation value is required");
    if (request.value.size() > kMaxValue) return base::fail("invalidation value is too long");
    if (request.vhost && (request.vhost->empty() || request.vhost->size() > 64))
        return base::fail("invalid vhost selector");
    if (request.host && (request.host->empty() || request.host->size() > 253))
        return base::fail("invalid host selector");
    SelectorMatcher m;
    m.selector = request.selector;
    m.vhost = request.vhost;
    if (request.host) m.host = base::to_lower_ascii(*request.host);
    // A view into the request, which stays alive for the whole call; whatever the matcher keeps is
    // copied into strings.
    const std::string_view value = trim_unicode(request.value);
    switch (request.selector) {
        case InvalidationSelector::exact:
        case InvalidationSelector::prefix:
            // A full URL also sets scheme and host, while a bare path leaves the scheme open and
            // so matches any scheme.
            if (value.starts_with("http://") || value.starts_with("https://")) {
                auto parsed = url::parse(value);
                if (!parsed) return std::unexpected(std::move(parsed.error()).context("invalid purge URL"));
                const url::Url& u = *parsed;
                if (!u.username.empty() || u.password_given || !u.password.empty()) {
                    return base::fail("purge URL must not contain credentials");
                }
                if (u.fragment) return base::fail("purge URL must not contain a fragment");
                if (!u.host || u.host->empty()) return base::fail("purge URL host missing");
                m.scheme = u.scheme;
                std::string host = base::to_lower_ascii(*u.host);
                // The port becomes part of the host text, as in an authority: host Shop with port
                // 8443 gives "shop:8443". This replaces a host given separately in the request.
                if (u.port) host += ":" + std::to_string(*u.port);
                m.host = std::move(host);
                m.value = u.path;
                if (u.query) m.value += "?" + *u.query;
            } else {
                m.value = std::string(value);
            }
            if (!m.value.starts_with('/'))
                return base::fail("exact/prefix invalidation must use an absolute URL or /path target");
            // May stay empty when the path has no routed form; matching then relies on the text of
            // the target alone.
            m.routed = routed_target(m.value);
            break;
        case InvalidationSelector::tag:
            if (value.size() > 128) return base::fail("cache tag is too long");
            for (char c : value) {
                if (!is_tag_char(c)) return base::fail("invalid cache tag");
            }
            m.value = std::string(value);
            break;
        case InvalidationSelector::regex: {
            if (value.size() > 512) return base::fail("regex is too long");
            RE2::Options options;
            // Limits RE2 to 1 MiB. A pattern that needs more to compile fails the `ok()` check
            // below, like one with a syntax error.
            options.set_max_mem(1 << 20);
            // The error goes back to the caller, so RE2 need not write it to its log as well.
            options.set_log_errors(false);
            auto pattern = std::make_shared<const CompiledPattern>(value, options);
            if (!pattern->re.ok()) {
                return std::unexpected(base::Error(pattern->re.error()).context("invalid or too expensive regex"));
            }
            m.pattern = std::move(pattern);
            m.value = std::string(value);
            break;
        }
        case InvalidationSelector::cache_key:
            if (!parse_key_hex(value)) return base::fail("cache_key must be 64 hexadecimal characters");
            // Matching compares the key's hex text, so the letter case of the input is evened out
            // here.
            m.value = base::to_lower_ascii(value);
            break;
    }
    // Tested last because it needs the finished value and routed form. A host or vhost does not
    // lift the need to confirm.
    if (is_wide(m) && !request.confirm_wide) return base::fail("wide invalidation requires confirm_wide=true");
    return m;
}

// Every regex is wide, and so is a prefix that routes to "/" without a query. "/?x" is not, since
// its query keeps it to the path "/".
bool is_wide(const SelectorMatcher& m) {
    if (m.selector == InvalidationSelector::regex) return true;
    if (m.selector != InvalidationSelector::prefix) return false;
    return m.value == "/" || (m.routed && m.routed->path == "/" && !m.routed->has_query);
}

// All restrictions that are set must hold before the selector is tried. The vhost is compared
// exactly, scheme and host without regard to ASCII case, and the host may equal either the
// authority or the domain.
bool matcher_matches(const SelectorMatcher& m, const MatchSubject& o) {
    if (m.vhost && *m.vhost != o.scope) return false;
    if (m.scheme && !base::iequals_ascii(*m.scheme, o.scheme)) return false;
    if (m.host && !base::iequals_ascii(*m.host, o.authority) && !base::iequals_ascii(*m.host, o.domain)) return false;
    switch (m.selector) {
        case InvalidationSelector::exact:
            // The direct comparison is cheap and also serves values without a routed form.
            if (o.target == m.value) return true;
            return m.routed && with_routed(o, [&](const RoutedTarget& t) { return routed_exact(*m.routed, t); });
        case InvalidationSelector::prefix:
            if (o.target.starts_with(m.value)) return true;
            return m.routed && with_routed(o, [&](const RoutedTarget& t) { return routed_prefix(*m.routed, t); });
        case InvalidationSelector::tag:
            for (const auto& t : o.tags) {
                if (t == m.value) return true;
            }
            return false;
        case InvalidationSelector::regex:
            if (!m.pattern) return false;
            if (regex_finds(*m.pattern, o, o.target)) return true;
            return with_routed(o, [&](const RoutedTarget& t) {
                const std::string routed = t.text();
                // The second search runs only when the routed text differs from the target already
                // searched.
                return routed != o.target && regex_finds(*m.pattern, o, routed);
            });
        // The base key is accepted too, so one value can select all variants stored under it.
        case InvalidationSelector::cache_key: return key_hex(o.key) == m.value || key_hex(o.base_key) == m.value;
    }
    return false;
}

// Copies everything out of the rule, so the view stays valid after the rule is removed. The value
// shown is the normalised one, not the text of the request.
BanView ban_view(const BanRule& rule) {
    BanView v;
    v.id = rule.id;
    v.selector = std::string(name(rule.matcher.selector));
    v.value = rule.matcher.value;
    v.scheme = rule.matcher.scheme;
    v.host = rule.matcher.host;
    v.vhost = rule.matcher.vhost;
    v.created_at_ms = to_ms(rule.created_at);
    v.expires_at_ms = to_ms(rule.expires_at);
    return v;
}

}  // namespace cache
