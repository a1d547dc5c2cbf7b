/*
 * Splits a request target into views of its own text without copying it. parse_target tries the
 * forms in turn: "*", a leading "/", "://" after a well-formed scheme, and last a target with no
 * "/", "?" or "#"; whatever is left stays invalid. path_and_query parses again and cuts one slice
 * out of the same text, so apart from the literal "/" its result lives only as long as the
 * caller's target.
 */
#include "http/target.h"

namespace http {

namespace {

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Only the first "?" splits: "/a?b?c" gives the query "b?c". A trailing "?" leaves the query empty
// but sets has_query, which keeps "/a?" distinct from "/a".
void split_query(std::string_view rest, TargetParts& out) {
    const auto q = rest.find('?');
    if (q == std::string_view::npos) {
        out.path = rest;
        return;
    }
    out.path = rest.substr(0, q);
    out.query = rest.substr(q + 1);
    out.has_query = true;
}

}  // namespace

TargetParts parse_target(std::string_view target) {
    TargetParts out;
    if (target.empty()) return out;
    if (target == "*") {
        out.form = TargetForm::asterisk;
        return out;
    }
    if (target.front() == '/') {
        out.form = TargetForm::origin;
        split_query(target, out);
        return out;
    }
    // absolute form: scheme "://" authority [path-abempty] ["?" query]
    const auto colon = target.find(':');
    bool scheme_ok = colon != std::string_view::npos && colon > 0;
    for (std::size_t i = 0; scheme_ok && i < colon; ++i) scheme_ok = is_scheme_char(target[i], i == 0);
    // "host:443" also passes the scheme check, since "host" is all letters; the missing "//" sends
    // it on to the authority form.
    if (scheme_ok && target.substr(colon, 3) == "://") {
        out.form = TargetForm::absolute;
        out.scheme = target.substr(0, colon);
        std::string_view rest = target.substr(colon + 3);
        const auto end = rest.find_first_of("/?#");
        // When nothing follows the authority, end is npos and substr takes all of rest.
        out.authority = rest.substr(0, end);
        if (end != std::string_view::npos) {
            rest = rest.substr(end);
            if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
            split_query(rest, out);
        }
        return out;
    }
    // authority form: no "/", "?" or "#"
    if (target.find_first_of("/?#") == std::string_view::npos) {
        out.form = TargetForm::authority;
        out.authority = target;
        return out;
    }
    return out;
}

std::string_view path_and_query(std::string_view target) {
    const TargetParts p = parse_target(target);
    switch (p.form) {
        case TargetForm::origin: return target;
        case TargetForm::asterisk: return target;
        case TargetForm::absolute: {
            if (p.path.empty() && !p.has_query) return "/";
            if (p.path.empty()) return target.substr(static_cast<std::size_t>(p.query.data() - target.data()) - 1);
            const std::size_t start = static_cast<std::size_t>(p.path.data() - target.data());
            const std::size_t end = p.has_query
                                        ? static_cast<std::size_t>(p.query.data() + p.query.size() - target.data())
                                        : start + p.path.size();
            return target.substr(start, end - start);
        }
        default: return "/";
    }
}

}  // namespace http
