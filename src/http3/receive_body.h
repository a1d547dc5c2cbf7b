#pragma once
// The request body of an HTTP/3 request: the request side of its stream as a body of frames,
// checked against the declared content-length, with trailers stripped of hop-by-hop fields.

#include <cstdint>
#include <memory>
#include <optional>

#include "http/body.h"
#include "http/request_stream.h"

namespace http3 {

namespace asio = boost::asio;

inline constexpr std::uint64_t kH3MessageError = 0x010e;

class ReceiveBody final : public http::BodySource {
public:
    ReceiveBody(std::shared_ptr<http::StreamReceiver> stream, std::optional<std::uint64_t> declared_length)
        : stream_(std::move(stream)), declared_(declared_length) {}

    asio::awaitable<base::Result<http::Frame>> next() override;
    http::SizeHint size_hint() const override;
    bool is_end_stream() const override { return finished_; }

private:
    std::shared_ptr<http::StreamReceiver> stream_;
    std::optional<std::uint64_t> declared_;
    std::uint64_t received_ = 0;
    bool data_done_ = false;
    bool finished_ = false;
};

}  // namespace http3
