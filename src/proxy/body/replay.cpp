/*
 * Puts one frame already read from a request body back in front of the rest. next() hands out the
 * held frame once and then passes through to the rest, and the size hint counts the held bytes
 * until they are handed out.
 */
#include "proxy/body/replay.h"

namespace proxy::body {

// The pending frame is made from the copy in held_bytes_, not from the caller's buffer. An end
// frame leaves nothing pending.
ReplayBody::ReplayBody(http::Frame held, http::Body rest) : rest_(std::move(rest)) {
    if (held.is_data()) {
        held_bytes_.assign(held.data);
        pending_ = http::Frame::make_data(held_bytes_);
    } else if (held.is_trailers()) {
        pending_ = std::move(held);
    }
}

http::Body ReplayBody::make(http::Frame held, http::Body rest) {
    return http::Body::from_source(std::unique_ptr<http::BodySource>(new ReplayBody(std::move(held), std::move(rest))));
}

http::asio::awaitable<base::Result<http::Frame>> ReplayBody::next() {
    if (pending_) {
        http::Frame frame = std::move(*pending_);
        pending_.reset();
        // Trailers end a body: nothing of the rest follows them.
        if (frame.is_trailers()) rest_ = http::Body();
        co_return frame;
    }
    co_return co_await rest_.next();
}

http::SizeHint ReplayBody::size_hint() const {
    const http::SizeHint rest = rest_.size_hint();
    // Held trailers add no body bytes. With 5 held data bytes and a rest of exactly 10, both
    // bounds become 15; an unknown upper bound stays unknown.
    if (!pending_ || !pending_->is_data()) return rest;
    const std::uint64_t held = pending_->data.size();
    http::SizeHint hint{rest.lower + held, std::nullopt};
    if (rest.upper) hint.upper = *rest.upper + held;
    return hint;
}

}  // namespace proxy::body
