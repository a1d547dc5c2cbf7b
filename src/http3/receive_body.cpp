/*
 * Turns the request side of a stream into body frames: data first, then trailers or a plain end. A
 * running byte count is compared with the declared length on each chunk and again at the end, and
 * a violation stops the stream with H3_MESSAGE_ERROR.
 */
#include "http3/receive_body.h"

#include <limits>

#include "http/hop_by_hop.h"

namespace http3 {

asio::awaitable<base::Result<http::Frame>> ReceiveBody::next() {
    if (finished_) co_return http::Frame::make_end();
    if (!data_done_) {
        for (;;) {
            auto chunk = co_await stream_->receive_data();
            if (!chunk) {
                finished_ = true;
                co_return std::unexpected(std::move(chunk.error()));
            }
            if (!*chunk) {
                data_done_ = true;
                break;
            }
            const std::string_view bytes = **chunk;
            // The sum stops at the maximum instead of wrapping round to a small, acceptable count.
            const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - received_;
            received_ = bytes.size() > room ? std::numeric_limits<std::uint64_t>::max() : received_ + bytes.size();
            // Checked before the chunk is handed out: with 10 declared and 8 received, 4 more make
            // 12 and are not delivered.
            if (declared_ && received_ > *declared_) {
                finished_ = true;
                stream_->stop_sending(kH3MessageError);
                co_return base::fail("HTTP/3 Content-Length exceeded");
            }
            if (bytes.empty()) continue;
            co_return http::Frame::make_data(bytes);
        }
    }
    auto trailers = co_await stream_->receive_trailers();
    finished_ = true;
    if (!trailers) co_return std::unexpected(std::move(trailers.error()));
    if (declared_ && *declared_ != received_) {
        stream_->stop_sending(kH3MessageError);
        co_return base::fail("HTTP/3 Content-Length mismatch");
    }
    if (!*trailers) co_return http::Frame::make_end();
    http::strip_hop_by_hop(**trailers);
    co_return http::Frame::make_trailers(std::move(**trailers));
}

http::SizeHint ReceiveBody::size_hint() const {
    if (finished_) return http::SizeHint::exactly(0);
    // The lower bound is 0 because the client may stop early.
    if (declared_ && *declared_ > received_) return http::SizeHint{0, *declared_ - received_};
    return {};
}

}  // namespace http3
