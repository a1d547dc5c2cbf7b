#pragma once
// A streaming body fed by a producer task: the producer sends chunks with back-pressure (one
// chunk in flight), the consumer pulls them as frames. Either side may be on any executor.
//
//   auto [body, sender] = http::make_body_pipe(executor);
//   co_spawn(executor, produce(std::move(sender)), detached);
//   co_return http::Response{.status = 200, .body = std::move(body)};

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/body.h"

namespace http {

class BodySender {
public:
    struct State;

    BodySender() = default;
    explicit BodySender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    BodySender(BodySender&&) noexcept = default;
    BodySender& operator=(BodySender&& other) noexcept;
    BodySender(const BodySender&) = delete;
    BodySender& operator=(const BodySender&) = delete;
    // A sender dropped before finish() makes the consumer's next read fail with
    // "body producer ended before the body was complete".
    ~BodySender();

    // Waits until the consumer has room for the chunk. Fails with "body consumer is gone" once
    // the body was dropped. Empty chunks are skipped.
    asio::awaitable<base::Status> send(std::string chunk);
    // Ends the body, with trailers when there are any.
    asio::awaitable<base::Status> finish(Headers trailers = {});
    // Ends the body with an error the consumer receives instead of the rest.
    void fail(base::Error error);

private:
    void close_unfinished() noexcept;
    std::shared_ptr<State> state_;
    bool finished_ = false;
};

struct BodyPipe {
    Body body;
    BodySender sender;
};

BodyPipe make_body_pipe(const asio::any_io_executor& executor, SizeHint hint = {});

}  // namespace http
