#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "compression/codec.h"
#include "compression/encode.h"

namespace compression {

namespace {

namespace asio = boost::asio;

// A body encoded as it streams. Input frames are taken as long as the wrapped body has them
// ready; output leaves in frames of up to kEncoderOutputBytes, a full buffer at a time, and
// whatever the encoder holds is flushed out before the next wait for input.
class EncodingSource final : public http::ReportingSource {
public:
    EncodingSource(http::Body inner, base::Result<std::unique_ptr<Codec>> codec)
        : inner_watch_(*this), inner_(std::move(inner)) {
        if (codec) {
            codec_ = std::move(*codec);
        } else {
            fail(std::move(codec.error()));
        }
    }

    asio::awaitable<base::Result<http::Frame>> next() override {
        if (std::optional<base::Result<http::Frame>> frame = step()) return http::ready(reported(std::move(*frame)));
        return wait_for_input();
    }

    std::optional<base::Result<http::Frame>> poll() override { return step(); }

    bool is_end_stream() const override { return phase_ == Phase::ended; }

    // The wrapped body's waits are this body's: when it reports its frames, it asks this body's
    // watch for the slot to bind them to; when it cannot, neither can this body.
    bool watch_frames(http::FrameWatch* watch) override {
        if (http::BodySource* source = inner_.source(); source != nullptr && phase_ != Phase::ended) {
            if (!source->watch_frames(watch != nullptr ? &inner_watch_ : nullptr) && watch != nullptr) return false;
        }
        return ReportingSource::watch_frames(watch);
    }

private:
    enum class Phase : std::uint8_t { reading, flushing, finishing, trailers, failed, ended };

    // What the wrapped body's next() calls report to.
    class InnerWatch final : public http::FrameWatch {
    public:
        explicit InnerWatch(EncodingSource& self) : self_(self) {}
        asio::cancellation_slot waiting(const asio::any_io_executor& executor,
                                        asio::cancellation_state caller) override {
            return self_.inner_waiting(executor, caller);
        }
        void yielded(base::Result<http::Frame>&) override {}

    private:
        EncodingSource& self_;
    };

    // The slot of this call of next(), asked of this body's watch once.
    asio::cancellation_slot inner_waiting(const asio::any_io_executor& executor, asio::cancellation_state caller) {
        if (!asked_) {
            asked_ = true;
            slot_ = waiting(executor, caller);
        }
        return slot_;
    }

    asio::awaitable<base::Result<http::Frame>> wait_for_input() {
        asked_ = false;
        for (;;) {
            take(co_await inner_.next());
            if (std::optional<base::Result<http::Frame>> frame = step()) co_return reported(std::move(*frame));
        }
    }

    // A frame of the wrapped body.
    void take(base::Result<http::Frame> frame) {
        if (!frame) {
            fail(std::move(frame.error()));
            return;
        }
        switch (frame->kind) {
            case http::Frame::Kind::data:
                input_ = frame->data;
                unflushed_ = true;
                break;
            case http::Frame::Kind::trailers:
                trailers_ = std::move(frame->trailers);
                phase_ = Phase::finishing;
                inner_ = http::Body();
                break;
            case http::Frame::Kind::end:
                phase_ = Phase::finishing;
                inner_ = http::Body();
                break;
        }
    }

    void fail(base::Error error) {
        error_ = std::move(error);
        phase_ = Phase::failed;
        input_ = {};
        inner_ = http::Body();
        codec_.reset();
    }

    // The next output without waiting; nullopt when input has to be waited for.
    std::optional<base::Result<http::Frame>> step() {
        if (given_) {
            given_ = false;
            used_ = 0;
        }
        for (;;) {
            switch (phase_) {
                case Phase::reading: {
                    if (!input_.empty()) {
                        if (!encode(Operation::process)) break;
                        if (used_ == output_.size()) return give();
                        continue;
                    }
                    std::optional<base::Result<http::Frame>> polled = inner_.poll();
                    if (!polled) {
                        if (!unflushed_) return std::nullopt;
                        phase_ = Phase::flushing;
                        continue;
                    }
                    take(std::move(*polled));
                    continue;
                }
                case Phase::flushing:
                case Phase::finishing: {
                    const bool flushing = phase_ == Phase::flushing;
                    const std::optional<bool> done = encode(flushing ? Operation::flush : Operation::finish);
                    if (!done) break;
                    if (*done) {
                        unflushed_ = false;
                        phase_ = flushing ? Phase::reading : trailers_ ? Phase::trailers : Phase::ended;
                        if (!flushing) codec_.reset();
                    }
                    if (used_ == 0) {
                        if (*done) continue;
                        fail(base::Error("the encoder made no progress"));
                        break;
                    }
                    if (*done || used_ == output_.size()) return give();
                    continue;
                }
                case Phase::trailers: {
                    phase_ = Phase::ended;
                    http::Headers trailers = std::move(*trailers_);
                    trailers_.reset();
                    return http::Frame::make_trailers(std::move(trailers));
                }
                case Phase::failed: phase_ = Phase::ended; return std::unexpected(std::move(error_));
                case Phase::ended: return http::Frame::make_end();
            }
        }
    }

    // Runs the encoder into the free part of the output buffer. nullopt: it failed (the phase
    // says so now); otherwise whether the operation completed.
    std::optional<bool> encode(Operation operation) {
        std::span<char> room(output_.data() + used_, output_.size() - used_);
        const std::size_t before = room.size();
        base::Result<bool> done = codec_->run(operation, input_, room);
        used_ += before - room.size();
        if (!done) {
            fail(std::move(done.error()));
            return std::nullopt;
        }
        return *done;
    }

    base::Result<http::Frame> give() {
        given_ = true;
        return http::Frame::make_data(std::string_view(output_.data(), used_));
    }

    InnerWatch inner_watch_;  // outlives inner_, which may point to it
    http::Body inner_;
    std::unique_ptr<Codec> codec_;
    Phase phase_ = Phase::reading;
    std::string_view input_;  // the part of the wrapped body's last data frame not taken yet
    bool unflushed_ = false;  // input was taken since the last flush
    bool given_ = false;      // the output buffer went out in the last frame
    bool asked_ = false;
    asio::cancellation_slot slot_;
    std::optional<http::Headers> trailers_;
    base::Error error_;
    std::size_t used_ = 0;
    std::array<char, kEncoderOutputBytes> output_;
};

}  // namespace

http::Body encoded(http::Body body, Coding coding) {
    if (coding == Coding::identity) return body;
    base::Result<std::unique_ptr<Codec>> codec = make_codec(coding, body.size_hint().exact());
    return http::Body::from_source(std::make_unique<EncodingSource>(std::move(body), std::move(codec)));
}

}  // namespace compression
