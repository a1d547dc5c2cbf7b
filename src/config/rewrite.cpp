// How a route turns the request path into the path sent to its backend.

#include "config/snapshot.h"
#include "model/acl/routing_path.h"

namespace config {
namespace {

// The request path after the location path. Under the root location "/" nothing is removed,
// so the rest keeps its leading "/" (the bare "/", and a path such as "*" that is not under
// "/", leave an empty rest).
std::string_view rest_after(std::string_view location, std::string_view path) {
    if (location == "/") return path.starts_with('/') && path != "/" ? path : std::string_view();
    if (!path.starts_with(location)) return {};
    return path.substr(location.size());
}

std::string replace_prefix(std::string_view location, std::string_view value, std::string_view path) {
    const std::string_view rest = rest_after(location, path);
    std::string_view head = value;
    while (head.ends_with('/')) head.remove_suffix(1);
    if (head.empty()) return rest.empty() ? std::string("/") : std::string(rest);
    std::string out(head);
    out += rest;
    return out;
}

}  // namespace

base::Result<std::optional<std::string>> CompiledRoute::rewritten_path(std::string_view request_path) const {
    std::string result;
    switch (rewrite.mode) {
        case vhost::RewriteMode::preserve: return std::optional<std::string>();
        case vhost::RewriteMode::strip_prefix: {
            const std::string_view rest = rest_after(path, request_path);
            result = rest.empty() ? std::string("/") : std::string(rest);
            break;
        }
        case vhost::RewriteMode::replace_prefix: result = replace_prefix(path, rewrite.value, request_path); break;
        case vhost::RewriteMode::regex: {
            std::optional<std::string> replaced;
            if (regex) replaced = regex->replace_first(request_path, rewrite.value);
            result = replaced ? std::move(*replaced) : std::string(request_path);
            break;
        }
    }
    if (auto valid = acl::validate_decoded_routing_path(result); !valid) {
        return base::fail(std::move(valid.error()).context("invalid rewritten location path"));
    }
    return std::optional<std::string>(std::move(result));
}

}  // namespace config
