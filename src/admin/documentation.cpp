// The panel and documentation documents and the OpenAPI document.

#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "admin/embedded.h"
#include "admin/handlers.h"

namespace admin {

namespace {

http::Response static_answer(const embedded::File& file) {
    http::Response response;
    response.headers.set(http::Token::content_type, file.content_type);
    response.body = http::Body::from_static(file.bytes);
    return response;
}

// Sorts the members of every object by key, at every level.
boost::json::value sorted(const boost::json::value& value) {
    if (value.is_array()) {
        boost::json::array out;
        for (const auto& element : value.get_array()) out.push_back(sorted(element));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& member : value.get_object()) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    boost::json::object out;
    for (const auto* member : members) out[member->key()] = sorted(member->value());
    return out;
}

}  // namespace

namespace public_ {

asio::awaitable<http::Response> index(std::shared_ptr<runtime::App>, http::Request& request) {
    const bool signed_in = request.extensions.get<db::Session>() != nullptr;
    co_return static_answer(signed_in ? embedded::kPanelDocument : embedded::kLoginDocument);
}

}  // namespace public_

namespace documentation {

const std::string& openapi_text() {
    // Parsed once; the held text is served as it is.
    static const std::string text = [] {
        boost::system::error_code ec;
        boost::json::value document = boost::json::parse(embedded::kOpenApi.bytes, ec);
        if (ec || !document.is_object() || !document.get_object().contains("info")) {
            // The embedded document is validated when it is built; this cannot happen.
            return std::string(R"({"error":"validated embedded OpenAPI"})");
        }
        document.get_object()["info"].as_object()["version"] = ZG_VERSION;
        return boost::json::serialize(sorted(document));
    }();
    return text;
}

asio::awaitable<http::Response> index(std::shared_ptr<runtime::App>, http::Request&) {
    co_return static_answer(embedded::kDocumentationDocument);
}

asio::awaitable<http::Response> schema(std::shared_ptr<runtime::App>, http::Request&) {
    http::Response response;
    response.headers.set(http::Token::content_type, "application/json");
    response.body = http::Body::from_static(openapi_text());
    co_return response;
}

}  // namespace documentation

}  // namespace admin
