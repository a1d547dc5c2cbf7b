#pragma once
// A request body of which one frame was already read (to learn whether there is a body at all):
// that frame first, then the rest of the incoming body.

#include <optional>
#include <string>

#include "http/body.h"

namespace proxy::body {

class ReplayBody final : public http::BodySource {
public:
    // `held` is a data or trailers frame read from `rest`; its bytes are copied.
    static http::Body make(http::Frame held, http::Body rest);

    http::asio::awaitable<base::Result<http::Frame>> next() override;
    http::SizeHint size_hint() const override;
    bool is_end_stream() const override { return !pending_ && rest_.is_end_stream(); }

private:
    ReplayBody(http::Frame held, http::Body rest);

    std::optional<http::Frame> pending_;
    std::string held_bytes_;
    http::Body rest_;
};

}  // namespace proxy::body
