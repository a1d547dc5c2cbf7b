/*
 * Turns an origin response into its minified form, or hands it back with the reason it was left
 * alone. `apply` first runs checks on settings, status and headers, which cost no body read, then
 * collects the wire bytes, gives them to `work` and, on success, rewrites the head around the new
 * body. `work` touches no response, so it can run inline or on the pool. Once body frames have
 * been taken, each path that returns a response must put a body back: the held bytes alone, the
 * held bytes followed by the unread rest, or the minified output.
 */
#include "transform/apply.h"

#include <memory>
#include <optional>

#include "base/io_error.h"
#include "base/timeout.h"
#include "transform/records.h"
#include "transform/rules.h"

namespace transform {

namespace {

// The bytes already read, then whatever the origin body still holds.
class PrefixedSource final : public http::BodySource {
public:
    PrefixedSource(std::string prefix, http::Body rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

    asio::awaitable<base::Result<http::Frame>> next() override {
        if (!prefix_sent_) {
            // An empty prefix falls through to the rest, so no empty data frame is produced.
            prefix_sent_ = true;
            if (!prefix_.empty()) co_return http::Frame::make_data(prefix_);
        }
        co_return co_await rest_.next();
    }

private:
    std::string prefix_;
    http::Body rest_;
    bool prefix_sent_ = false;
};

http::Response skip(http::Response response, std::string_view reason) {
    response.extensions.insert(SkipReason{reason});
    return response;
}

// The decoded body and what the minifier made of it, or the reason to leave the response alone.
struct Work {
    // Empty means success; the other fields count only then. It is a view, so it must point at
    // text that outlives the Work, as the reason constants do.
    std::string_view skip_reason;
    std::uint64_t decoded_bytes = 0;
    std::string output;
    std::string etag;
};

Work work(const std::string& wire, compression::Coding coding, ContentKind kind, std::uint64_t limit) {
    Work result;
    // An identity body is minified where it lies (it is within the limit already).
    std::string decoded_storage;
    // A view into either `wire` or `decoded_storage`, both of which must stay unmoved until the
    // minifier and the comparison below are done.
    std::string_view decoded = wire;
    if (coding != compression::Coding::identity || wire.size() > limit) {
        auto bytes = transform::decode(wire, coding, limit);
        if (!bytes) {
            result.skip_reason = reason::kDecodeFailOpen;
            return result;
        }
        decoded_storage = std::move(*bytes);
        decoded = decoded_storage;
    }
    auto output = transformer::of(kind).transform(decoded);
    if (!output || output->empty()) {
        result.skip_reason = reason::kTransformFailOpen;
        return result;
    }
    // Only an identity body can count as unchanged. A compressed one goes on even when the
    // minifier changed nothing, since its output is the decoded text and differs from the wire
    // bytes.
    if (coding == compression::Coding::identity && *output == decoded) {
        result.skip_reason = reason::kUnchanged;
        return result;
    }
    result.etag = transformed_etag(*output);
    result.decoded_bytes = decoded.size();
    result.output = std::move(*output);
    return result;
}

bool switch_of(const Settings& settings, ContentKind kind) {
    switch (kind) {
        case ContentKind::JavaScript: return settings.javascript;
        case ContentKind::Css: return settings.css;
        case ContentKind::Html: return settings.html;
        case ContentKind::Svg: return settings.svg;
        case ContentKind::Json: return settings.json;
    }
    // Reached only for a value outside the enumerators, which counts as switched off.
    return false;
}

// Returns an owned copy, so the value survives later changes to the headers.
std::optional<std::string> header(const http::Headers& headers, std::string_view name) {
    const auto value = headers.get(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

// The order of the checks decides which reason is recorded when several apply. Parameters are
// taken by value because the coroutine suspends while it still needs them.
asio::awaitable<base::Result<http::Response>> apply(http::Response response, std::string path, Settings settings,
                                                    bool origin_no_transform, ApplyOptions options) {
    if (!settings.enabled) co_return skip(std::move(response), reason::kDisabled);
    if (origin_no_transform) co_return skip(std::move(response), reason::kOriginNoTransform);
    if (no_transform(response.headers)) co_return skip(std::move(response), reason::kResponseNoTransform);
    const std::uint16_t status = response.status;
    if ((status >= 100 && status <= 199) || status == 204 || status == 304) {
        co_return skip(std::move(response), reason::kStatusIneligible);
    }
    // A 206 passes the status check above, so a partial body is caught here by its header.
    if (response.headers.contains("content-range")) co_return skip(std::move(response), reason::kContentRange);
    std::optional<ContentKind> kind = content_type_kind(response.headers);
    // The path's extension is consulted only when the content type yields no kind.
    if (!kind) kind = extension_kind(path.empty() ? std::string_view("/") : std::string_view(path), settings);
    if (!kind) co_return skip(std::move(response), reason::kUnsupportedType);
    if (!switch_of(settings, *kind)) co_return skip(std::move(response), reason::kTypeDisabled);
    const std::optional<compression::Coding> coding = supported_encoding(response.headers);
    if (!coding) co_return skip(std::move(response), reason::kUnsupportedEncoding);
    const auto length_value = response.headers.get("content-length");
    const std::optional<std::uint64_t> length = length_value ? parse_content_length(*length_value) : std::nullopt;
    if (!length) co_return skip(std::move(response), reason::kUnknownLength);
    const std::uint64_t limit = settings.max_body_bytes;
    if (*length > limit) co_return skip(std::move(response), reason::kTooLarge);

    // Collect the body, at most one byte past the limit.
    std::string wire;
    // The declared length was checked against the limit above, so a header cannot force a larger
    // reservation.
    wire.reserve(static_cast<std::size_t>(*length));
    for (;;) {
        base::Result<http::Frame> frame;
        // The wait starts afresh for each frame: with 30 seconds, a body sending a frame every 20
        // seconds never times out.
        if (options.frame_timeout > std::chrono::steady_clock::duration::zero()) {
            auto timed = co_await base::with_timeout(options.frame_timeout, response.body.next());
            if (!timed) {
                frame = std::unexpected(
                    base::Error::io(base::IoKind::timed_out, base::ErrorSide::backend, "body idle timeout"));
            } else {
                frame = std::move(*timed);
            }
        } else {
            frame = co_await response.body.next();
        }
        if (!frame)
            co_return std::unexpected(std::move(frame.error()).context("collect static response for transformation"));
        if (!frame->is_data()) break;
        wire.append(frame->data);
        // The declared length may be untrue, so the bytes received are counted too. The crossing
        // frame is already in `wire`, so replaying `wire` before the unread rest loses nothing.
        if (wire.size() > limit) {
            response.body =
                http::Body::from_source(std::make_unique<PrefixedSource>(std::move(wire), std::move(response.body)));
            co_return skip(std::move(response), reason::kTooLarge);
        }
    }

    Work result;
    // Exactly 65536 bytes are still worked on inline; 65537 go to the pool.
    if (options.pool && wire.size() > kInlineWorkBytes) {
        // The job owns the bytes: it may outlive this frame when the client goes away.
        auto shared = std::make_shared<std::string>(std::move(wire));
        auto job = [shared, coding = *coding, kind = *kind, limit] { return work(*shared, coding, kind, limit); };
        result = co_await options.pool->run(std::move(job));
        // The job has finished by now, so the bytes can be taken back; the skip path below needs
        // them.
        wire = std::move(*shared);
    } else {
        result = work(wire, *coding, *kind, limit);
    }

    if (!result.skip_reason.empty()) {
        if (result.skip_reason == reason::kUnchanged) drop_vary_accept_encoding(response.headers);
        if (result.skip_reason == reason::kUnchanged) response.extensions.insert(VaryAcceptEncodingDropped{});
        // These are the bytes as received, still encoded, so the untouched content-encoding and
        // content-length still fit them.
        response.body = http::Body::from_string(std::move(wire));
        co_return skip(std::move(response), result.skip_reason);
    }

    OriginValidators validators;
    // Validators already attached take precedence over the headers. Either way they must be read
    // before the etag is replaced below.
    if (const auto* attached = response.extensions.get<OriginValidators>()) {
        validators = *attached;
    } else {
        validators = OriginValidators{header(response.headers, "etag"), header(response.headers, "last-modified")};
    }
    // These fields describe the old bytes or ranges of them and would be wrong for the new body.
    for (std::string_view name :
         {"content-encoding", "content-length", "content-md5", "digest", "content-digest", "accept-ranges"}) {
        response.headers.remove(name);
    }
    response.headers.set("etag", result.etag);
    response.headers.set("content-length", std::to_string(result.output.size()));
    drop_vary_accept_encoding(response.headers);
    response.extensions.insert(std::move(validators));
    response.extensions.insert(VaryAcceptEncodingDropped{});
    // Sizes are recorded before the output is moved into the body on the next line.
    response.extensions.insert(Applied{result.decoded_bytes, result.output.size(), *kind});
    response.body = http::Body::from_string(std::move(result.output));
    co_return response;
}

}  // namespace transform
