/*
 * Builds the JSON for one log line and posts it through a client the caller supplies. The body is
 * assembled as text, with labels and line passing through the JSON string writer. The push adds a
 * bearer token from the environment when one is configured, and the response status alone decides
 * the result once a response has arrived.
 */
#include "logging/loki.h"

#include <cstdlib>

#include "base/utf8.h"
#include "http/message.h"
#include "json/write.h"
#include "upstream/client.h"

namespace logging {

namespace {

constexpr std::size_t kResponseBodyLimit = 65'536;

}  // namespace

base::Result<std::shared_ptr<upstream::Client>> loki_client() {
    upstream::OneShotOptions options;
    options.allow_private = true;
    options.connect_timeout = std::chrono::seconds(5);
    options.protocol = upstream::Protocol::http1;
    return upstream::one_shot_client(options);
}

std::string loki_body(const LogEntry& entry, std::string_view line, const LokiSink& loki) {
    std::string out;
    // An estimate to limit regrowth: an 800-byte line reserves 800 + 100 + 96 = 996 bytes, the
    // eighth leaving room for escapes.
    out.reserve(line.size() + line.size() / 8 + 96);
    out += R"({"streams":[{"stream":{)";
    if (loki.labels.empty()) {
        out += R"("job":"zelgate")";
    } else {
        bool first = true;
        for (const auto& [name, value] : loki.labels) {
            if (!first) out += ',';
            first = false;
            json::append_string(out, name);
            out += ':';
            json::append_string(out, value);
        }
    }
    out += R"(},"values":[[")";
    out += std::to_string(entry.time_ms);
    // Six zeros turn milliseconds into nanoseconds without arithmetic that could overflow: 1700
    // becomes 1700000000, while zero stays a single 0.
    if (entry.time_ms != 0) out += "000000";
    out += "\",";
    json::append_string(out, line);
    out += "]]}]}";
    return out;
}

boost::asio::awaitable<bool> loki_push(std::shared_ptr<upstream::Client> client, std::string body,
                                       const LokiSink& loki) {
    http::Request request;
    request.method = http::MethodKind::post;
    request.target = loki.url;
    request.headers.append(http::Token::content_type, "application/json");
    if (loki.bearer_token_env) {
        const char* token = std::getenv(loki.bearer_token_env->c_str());
        // An unset, empty or non-UTF-8 token sends the request without authorization; a token the
        // header list refuses fails the push before anything is sent.
        if (token && *token && base::valid_utf8(token)) {
            if (!request.headers.append(http::Token::authorization, std::string("Bearer ") + token, true)) {
                co_return false;
            }
        }
    }
    if (!client) co_return false;
    auto response = co_await client->send(request, http::Body::from_string(std::move(body)));
    if (!response) co_return false;
    // The answer's body is read (up to a limit) and discarded; it does not change the outcome.
    std::size_t read = 0;
    for (;;) {
        auto frame = co_await response->body.next();
        if (!frame || !frame->is_data()) break;
        read += frame->data.size();
        // Checked after each frame is counted, so the frame that crosses the limit has already
        // been read.
        if (read > kResponseBodyLimit) break;
    }
    co_return response->status >= 200 && response->status <= 299;
}

}  // namespace logging
