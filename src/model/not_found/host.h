#pragma once
// 404 hosts: host names on named listeners answered locally with one configured page, by
// default a 404 page. The `not_found_hosts` section is a list of them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "model/pages/page.h"
#include "model/vhost/frontend.h"
#include "model/vhost/listener.h"

namespace not_found {

inline constexpr std::size_t kMaxListeners = 16;
inline constexpr std::size_t kMaxNameBytes = 96;

struct Host {
    std::string id;
    std::string name;
    // A disabled host is still validated and claims its names, but answers nothing.
    bool enabled = true;
    bool http2_enabled = true;
    bool http3_enabled = true;
    vhost::Frontend frontend;
    std::optional<std::string> certificate_id;
    // When the key is absent: a welcome page with status 404 (a page record read from an empty
    // object has no status instead).
    pages::Page page{.kind = pages::Kind::welcome, .status = 404, .html = {}};

    // Checks every limit in order and normalises in place: the name (the id when blank,
    // trimmed), the host names and the page's status (404 when absent).
    base::Status validate();

    friend bool operator==(const Host&, const Host&) = default;
};

struct CompiledHost {
    std::string id;
    std::vector<vhost::Listener> bindings;
    // Its status is always present.
    pages::Page page;
    bool http2_enabled = true;
    bool http3_enabled = true;
};

// Compiles a host that passed `Host::validate`. `bindings` are the socket bindings its frontend
// resolved to against the document's named listeners (the configuration compile resolves every
// frontend once, for the host-name claims, and hands the result in).
CompiledHost compile(const Host& host, std::vector<vhost::Listener> bindings);

}  // namespace not_found

template <>
inline constexpr auto json::schema<not_found::Host> = json::record<not_found::Host>(
    "Host", json::field<&not_found::Host::id>("id", json::required), json::field<&not_found::Host::name>("name"),
    json::field<&not_found::Host::enabled>("enabled"), json::field<&not_found::Host::http2_enabled>("http2_enabled"),
    json::field<&not_found::Host::http3_enabled>("http3_enabled"),
    json::field<&not_found::Host::frontend>("frontend", json::required),
    json::field<&not_found::Host::certificate_id>("certificate_id", json::omit_if_none),
    json::field<&not_found::Host::page>("page"));
