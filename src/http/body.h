#pragma once
// Message bodies: a stream of data frames, optionally trailers, then the end, pulled one frame at
// a time with `co_await body.next()`. Nothing is buffered whole unless the body was built from a
// buffer in the first place.
//
// Kinds:
//   empty                        no data (the default)
//   buffer (string/static/shared) all bytes in memory; writers may send them in one go
//   source                       any BodySource: a connection's request body, a pipe fed by a
//                                producer task, a backend response ...
//
// The bytes of a data frame stay valid until the next call of next() on the same body or the
// body's destruction, whichever comes first; a consumer that needs them longer copies them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>

#include "base/error.h"
#include "http/headers.h"

namespace http {

namespace asio = boost::asio;

// What is known about a body's length: lower <= length <= upper (upper absent: unbounded).
struct SizeHint {
    std::uint64_t lower = 0;
    std::optional<std::uint64_t> upper;

    static SizeHint exactly(std::uint64_t n) { return {n, n}; }
    std::optional<std::uint64_t> exact() const {
        if (upper && *upper == lower) return lower;
        return std::nullopt;
    }
    friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

struct Frame {
    enum class Kind : std::uint8_t { data, trailers, end };

    Kind kind = Kind::end;
    std::string_view data;  // Kind::data: never empty
    Headers trailers;       // Kind::trailers (always followed by the end)

    static Frame make_data(std::string_view bytes) {
        Frame f;
        f.kind = Kind::data;
        f.data = bytes;
        return f;
    }
    static Frame make_trailers(Headers trailers) {
        Frame f;
        f.kind = Kind::trailers;
        f.trailers = std::move(trailers);
        return f;
    }
    static Frame make_end() { return {}; }

    bool is_data() const { return kind == Kind::data; }
    bool is_trailers() const { return kind == Kind::trailers; }
    bool is_end() const { return kind == Kind::end; }
};

// Watches the frames a source gives from inside its next() calls, so a wrapper that meters them
// needs no coroutine of its own around every call.
class FrameWatch {
public:
    // Before the first wait of a next() call, with the calling coroutine's executor and
    // cancellation state: the slot that call's waits are bound to instead.
    virtual asio::cancellation_slot waiting(const asio::any_io_executor& executor, asio::cancellation_state caller) = 0;
    // Every frame, end or error a next() call gives, just before it gives it; the watch may
    // replace it. Frames given by poll() are not reported.
    virtual void yielded(base::Result<Frame>& frame) = 0;

protected:
    ~FrameWatch() = default;
};

// The producer side of a streaming body. next() is never called while a previous call is still
// pending; after the end or an error a source yields the end again.
class BodySource {
public:
    virtual ~BodySource() = default;

    virtual asio::awaitable<base::Result<Frame>> next() = 0;
    // The next frame when it is there without waiting (it counts as a call of next()); nullopt
    // when next() has to wait for it. The default never answers.
    virtual std::optional<base::Result<Frame>> poll() { return std::nullopt; }
    virtual SizeHint size_hint() const { return {}; }
    // True when next() is known to have nothing left to yield but the end.
    virtual bool is_end_stream() const { return false; }
    // Has the coming next() calls report to `watch` (nullptr undoes it). False when the source
    // cannot; its caller then watches every call from a coroutine of its own.
    virtual bool watch_frames(FrameWatch* watch) {
        (void)watch;
        return false;
    }
    // Called by Body instead of `delete`; a source owned by something else (a connection reusing
    // it for every request) overrides this to take it back.
    virtual void release() noexcept { delete this; }
};

// A source that reports its frames: it keeps the watch it is given, asks it for the slot to bind
// a call's waits to, and hands it every frame through reported() as it gives it.
class ReportingSource : public BodySource {
public:
    bool watch_frames(FrameWatch* watch) override {
        watch_ = watch;
        return true;
    }

protected:
    FrameWatch* watch() const noexcept { return watch_; }
    // The slot a next() call binds its waits to; asked once per call, before its first wait.
    asio::cancellation_slot waiting(const asio::any_io_executor& executor, asio::cancellation_state caller) {
        return watch_ != nullptr ? watch_->waiting(executor, caller) : caller.slot();
    }
    // `frame`, after the watch saw (and perhaps replaced) it.
    base::Result<Frame> reported(base::Result<Frame> frame) {
        if (watch_ != nullptr) watch_->yielded(frame);
        return frame;
    }

private:
    FrameWatch* watch_ = nullptr;
};

class Body {
public:
    Body() noexcept = default;  // empty
    Body(Body&& other) noexcept;
    Body& operator=(Body&& other) noexcept;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body();

    static Body empty() { return {}; }
    static Body from_string(std::string bytes);
    // The bytes must outlive the body (string literals, static tables).
    static Body from_static(std::string_view bytes);
    static Body from_shared(std::shared_ptr<const std::string> bytes);
    static Body from_source(std::unique_ptr<BodySource> source);
    // Takes a source whose release() returns it to its owner.
    static Body adopt(BodySource* source);

    SizeHint size_hint() const;
    // Nothing left but the end (an empty body, or a buffer already read).
    bool is_end_stream() const;

    // The unread contents of a buffer body (the whole body), so a writer can send them without
    // pulling frames; nullopt for other kinds and once read. mark_buffer_read() after sending.
    std::optional<std::string_view> buffered() const;
    void mark_buffer_read() noexcept { done_ = true; }

    // The next frame. After the end or an error, further calls yield the end again.
    asio::awaitable<base::Result<Frame>> next();
    // The next frame when it is there without waiting, as BodySource::poll(); a buffer always is.
    std::optional<base::Result<Frame>> poll();

    // The source of a source body (nullptr otherwise), for servers that recognise their own.
    BodySource* source() const noexcept { return source_; }

private:
    enum class Kind : std::uint8_t { empty, owned, view, shared, source };

    void reset() noexcept;

    Kind kind_ = Kind::empty;
    bool done_ = false;
    std::string owned_;
    std::string_view view_;
    std::shared_ptr<const std::string> shared_;
    BodySource* source_ = nullptr;
};

// An awaitable that gives `frame` at once, for a next() that already has its answer.
asio::awaitable<base::Result<Frame>> ready(base::Result<Frame> frame);

// Reads the whole body into a string. Fails with "body exceeds <limit> bytes" when it is longer
// than limit (reading stops there), or with the body's own error. Trailers are discarded.
asio::awaitable<base::Result<std::string>> read_to_string(Body& body, std::size_t limit);

}  // namespace http
