#pragma once
// A location of a vhost (an entry of `routes`): a request-path matcher with its own pool member,
// cache choice, access list, header rules, path rewrite and local response.

#include <optional>
#include <string>

#include "json/schema.h"
#include "model/acl/acl.h"
#include "model/headers/rules.h"
#include "model/vhost/location.h"

namespace vhost {

struct PathRoute {
    // Names one of the vhost's pool members by id.
    std::optional<std::string> backend_id;
    std::string id;
    // A path prefix, an exact path or a regular expression, as `match_type` says.
    std::string path_prefix = root();
    PathMatch match_type = PathMatch::prefix;
    bool enabled = true;
    std::optional<bool> cache;
    std::optional<::acl::Acl> acl;
    ::headers::HeaderRules headers;
    PathRewrite rewrite;
    // Answered locally, without contacting a backend.
    std::optional<LocationResponse> response;

    friend bool operator==(const PathRoute&, const PathRoute&) = default;
};

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::PathRoute> = json::record<vhost::PathRoute>(
    "PathRoute", json::field<&vhost::PathRoute::backend_id>("backend_id", json::omit_if_none),
    json::field<&vhost::PathRoute::id>("id", json::required),
    json::field<&vhost::PathRoute::path_prefix>("path_prefix"),
    json::field<&vhost::PathRoute::match_type>("match_type"), json::field<&vhost::PathRoute::enabled>("enabled"),
    json::field<&vhost::PathRoute::cache>("cache"), json::field<&vhost::PathRoute::acl>("acl"),
    json::field<&vhost::PathRoute::headers>("headers"), json::field<&vhost::PathRoute::rewrite>("rewrite"),
    json::field<&vhost::PathRoute::response>("response", json::omit_if_none));
