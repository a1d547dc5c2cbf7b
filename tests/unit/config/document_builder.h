#pragma once
// JSON documents for compilation tests, written with a few builders instead of long literals.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace compile_test {

inline std::string quoted_list(std::initializer_list<std::string_view> items) {
    std::string out = "[";
    for (auto item : items) {
        if (out.size() > 1) out += ",";
        out += "\"";
        out += item;
        out += "\"";
    }
    return out + "]";
}

inline std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ",";
        out += item;
    }
    return out;
}

// The named listeners every test document has: "http" 127.0.0.1:8080, "https" 127.0.0.1:8443
// with TLS (and the default HTTP/3 record), "alt" 127.0.0.2:8080, "h2c" 127.0.0.1:8081 with
// cleartext HTTP/2, "tls2" 127.0.0.1:9443 with TLS and no HTTP/3.
inline std::string standard_listeners() {
    return R"("listeners":{"endpoints":[)"
           R"({"id":"http","binding":{"address":"127.0.0.1:8080"}},)"
           R"({"id":"https","binding":{"address":"127.0.0.1:8443","tls":true}},)"
           R"({"id":"alt","binding":{"address":"127.0.0.2:8080"}},)"
           R"({"id":"h2c","binding":{"address":"127.0.0.1:8081","h2c":true}},)"
           R"({"id":"tls2","binding":{"address":"127.0.0.1:9443","tls":true,"http3":null}}]})";
}

// A location object.
inline std::string location_json(std::string_view id, std::string_view path, std::string_view match = "prefix",
                                 std::string_view extra = "") {
    std::string out = R"({"id":")" + std::string(id) + R"(","path_prefix":")" + std::string(path) +
                      R"(","match_type":")" + std::string(match) + "\"";
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
}

// A vhost with one backend member "b1" (or the given members) and the given locations.
inline std::string vhost_json(
    std::string_view id, std::initializer_list<std::string_view> hosts,
    std::initializer_list<std::string_view> listeners, const std::vector<std::string>& routes = {},
    std::string_view extra = "",
    std::string_view backends = R"([{"id":"b1","url":"http://127.0.0.1:9000","allow_private":true}])") {
    std::string out = R"({"id":")" + std::string(id) + R"(","frontend":{"hosts":)" + quoted_list(hosts) +
                      R"(,"listener_ids":)" + quoted_list(listeners) + R"(},"backends":)" + std::string(backends);
    if (!routes.empty()) out += R"(,"routes":[)" + joined(routes) + "]";
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
}

// A document with the standard listeners, the given vhosts and further top-level members.
inline std::string document(const std::vector<std::string>& vhosts, std::string_view extra = "") {
    std::string out = "{" + standard_listeners();
    if (!vhosts.empty()) out += R"(,"vhosts":[)" + joined(vhosts) + "]";
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
}

}  // namespace compile_test
