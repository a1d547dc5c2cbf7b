/*
 * Joins a producer and a consumer through a channel that holds one message: a chunk, the end with
 * its trailers, or an error. BodySender puts messages in and waits while the slot is taken;
 * PipeSource takes them out and turns each into a frame. Both share the State, so the channel
 * lives until the last of them is gone. Closing the channel is how either side tells the other
 * that it left early.
 */
#include "http/body_pipe.h"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

namespace {

struct End {
    Headers trailers;
};
using Message = std::variant<std::string, End, base::Error>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

}  // namespace

struct BodySender::State {
    // The capacity of 1 is the back-pressure: a second chunk waits until the first is received.
    State(const asio::any_io_executor& ex, SizeHint h) : channel(ex, 1), hint(h) {}
    Channel channel;
    SizeHint hint;
};

namespace {

class PipeSource final : public BodySource {
public:
    explicit PipeSource(std::shared_ptr<BodySender::State> state) : state_(std::move(state)) {}
    ~PipeSource() override {
        // Wake a producer blocked in send(): nobody will read its chunk.
        state_->channel.cancel();
        state_->channel.close();
    }

    asio::awaitable<base::Result<Frame>> next() override {
        // Once ended, the channel is not touched again, so reads after an end, trailers or an
        // error give the end at once.
        if (ended_) co_return Frame::make_end();
        auto [ec, message] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            ended_ = true;
            co_return base::fail("body producer ended before the body was complete");
        }
        if (auto* chunk = std::get_if<std::string>(&message)) {
            // Kept in a member because the frame only views the bytes; the next chunk overwrites
            // them.
            current_ = std::move(*chunk);
            received_ += current_.size();
            co_return Frame::make_data(current_);
        }
        ended_ = true;
        if (auto* error = std::get_if<base::Error>(&message)) co_return std::unexpected(std::move(*error));
        Headers& trailers = std::get<End>(message).trailers;
        if (!trailers.empty()) co_return Frame::make_trailers(std::move(trailers));
        co_return Frame::make_end();
    }

    SizeHint size_hint() const override {
        SizeHint h = state_->hint;
        // What is left of the hint, stopping at 0 because the values are unsigned: a hint of 10 to
        // 20 becomes 0 to 8 after 12 bytes.
        h.lower = h.lower > received_ ? h.lower - received_ : 0;
        if (h.upper) h.upper = *h.upper > received_ ? *h.upper - received_ : 0;
        return h;
    }

    bool is_end_stream() const override { return ended_; }

private:
    std::shared_ptr<BodySender::State> state_;
    std::string current_;
    std::uint64_t received_ = 0;
    bool ended_ = false;
};

}  // namespace

BodySender& BodySender::operator=(BodySender&& other) noexcept {
    if (this != &other) {
        // The body fed so far is closed first, so its consumer sees a failure instead of waiting
        // forever.
        close_unfinished();
        state_ = std::move(other.state_);
        finished_ = other.finished_;
    }
    return *this;
}

BodySender::~BodySender() { close_unfinished(); }

void BodySender::close_unfinished() noexcept {
    // A finished sender has already told the consumer how the body ended, so only an unfinished
    // one closes the channel here.
    if (state_ && !finished_) state_->channel.close();
    state_.reset();
}

asio::awaitable<base::Status> BodySender::send(std::string chunk) {
    if (!state_ || finished_) co_return base::fail("body already finished");
    // A data frame is never empty, so an empty chunk must not reach the channel.
    if (chunk.empty()) co_return base::Status{};
    // Built before the co_await: GCC 12 mishandles non-trivial temporaries inside it.
    Message message(std::move(chunk));
    auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::move(message),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail("body consumer is gone");
    co_return base::Status{};
}

asio::awaitable<base::Status> BodySender::finish(Headers trailers) {
    if (!state_ || finished_) co_return base::fail("body already finished");
    // Set before the wait, so a later send(), finish() or fail() is refused even while this
    // message is still waiting for room.
    finished_ = true;
    Message message(End{std::move(trailers)});
    auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::move(message),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail("body consumer is gone");
    co_return base::Status{};
}

void BodySender::fail(base::Error error) {
    if (!state_ || finished_) return;
    finished_ = true;
    // Delivered when there is room; otherwise the close below reports a generic failure.
    if (!state_->channel.try_send(boost::system::error_code{}, Message(std::move(error)))) state_->channel.close();
}

BodyPipe make_body_pipe(const asio::any_io_executor& executor, SizeHint hint) {
    auto state = std::make_shared<BodySender::State>(executor, hint);
    BodyPipe pipe;
    pipe.body = Body::from_source(std::make_unique<PipeSource>(state));
    pipe.sender = BodySender(std::move(state));
    return pipe;
}

}  // namespace http
