#pragma once
// The body of the request an HTTP/1.1 connection is answering, pulled from the connection's
// socket by whoever holds it. It refers to the connection weakly: a read holds the connection for
// its duration only.

#include <memory>

#include "http/message.h"
#include "server/http1_connection.h"

namespace server {

class RequestBody final : public http::BodySource {
public:
    explicit RequestBody(std::weak_ptr<Http1Connection> connection) : connection_(std::move(connection)) {}

    asio::awaitable<base::Result<http::Frame>> next() override;
    http::SizeHint size_hint() const override;
    bool is_end_stream() const override { return ended_; }
    void release() noexcept override;

    // The connection lets go of this body; views of its buffer stay valid through `storage`.
    void detach(std::shared_ptr<char[]> storage) {
        connection_.reset();
        storage_ = std::move(storage);
    }

private:
    std::weak_ptr<Http1Connection> connection_;
    std::shared_ptr<char[]> storage_;
    bool busy_ = false;
    bool ended_ = false;
};

}  // namespace server
