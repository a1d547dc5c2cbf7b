/*
 * Implements a move-only body that is empty, a block of bytes, or a source of frames, with kind_
 * choosing the branch in each method. Byte kinds are read through view_, whichever member owns the
 * bytes, and give one data frame before done_ turns further reads into the end. Source bodies
 * forward each read to source_ and hand it back through release() exactly once.
 */
#include "http/body.h"

#include <fmt/format.h>

namespace http {

// The frame is moved into the coroutine's own state, so a caller may pass a temporary and return
// the awaitable unstarted.
asio::awaitable<base::Result<Frame>> ready(base::Result<Frame> frame) { co_return frame; }

Body::Body(Body&& other) noexcept : kind_(other.kind_), done_(other.done_), view_(other.view_) {
    switch (kind_) {
        case Kind::empty:
        case Kind::view: break;
        case Kind::owned:
            owned_ = std::move(other.owned_);
            view_ = owned_;  // a short string moved its bytes
            break;
        case Kind::shared: shared_ = std::move(other.shared_); break;
        case Kind::source:
            source_ = other.source_;
            other.source_ = nullptr;
            break;
    }
    // The moved-from body becomes empty, so it reads as ended and its destructor has nothing to
    // give back.
    other.kind_ = Kind::empty;
}

Body& Body::operator=(Body&& other) noexcept {
    if (this == &other) return *this;
    // The source held so far must be released before source_ is overwritten, or nobody would
    // release it.
    if (kind_ != Kind::empty) reset();
    kind_ = other.kind_;
    done_ = other.done_;
    view_ = other.view_;
    switch (kind_) {
        case Kind::empty:
        case Kind::view: break;
        case Kind::owned:
            owned_ = std::move(other.owned_);
            view_ = owned_;
            break;
        case Kind::shared: shared_ = std::move(other.shared_); break;
        case Kind::source:
            source_ = other.source_;
            other.source_ = nullptr;
            break;
    }
    other.kind_ = Kind::empty;
    return *this;
}

Body::~Body() {
    if (kind_ != Kind::empty) reset();
}

void Body::reset() noexcept {
    switch (kind_) {
        case Kind::empty:
        case Kind::view: break;
        case Kind::owned: owned_ = std::string(); break;
        case Kind::shared: shared_.reset(); break;
        case Kind::source:
            if (source_) source_->release();
            source_ = nullptr;
            break;
    }
    view_ = {};
    kind_ = Kind::empty;
    done_ = false;
}

Body Body::from_string(std::string bytes) {
    Body b;
    b.kind_ = Kind::owned;
    b.owned_ = std::move(bytes);
    b.view_ = b.owned_;
    return b;
}

Body Body::from_static(std::string_view bytes) {
    Body b;
    b.kind_ = Kind::view;
    b.view_ = bytes;
    return b;
}

Body Body::from_shared(std::shared_ptr<const std::string> bytes) {
    Body b;
    if (!bytes) return b;
    b.kind_ = Kind::shared;
    // Taken before the move below empties the pointer; the string itself does not move, so the
    // view stays valid.
    b.view_ = *bytes;
    b.shared_ = std::move(bytes);
    return b;
}

Body Body::from_source(std::unique_ptr<BodySource> source) { return adopt(source.release()); }

Body Body::adopt(BodySource* source) {
    Body b;
    if (!source) return b;
    b.kind_ = Kind::source;
    b.source_ = source;
    return b;
}

SizeHint Body::size_hint() const {
    switch (kind_) {
        case Kind::empty: return SizeHint::exactly(0);
        case Kind::owned:
        case Kind::view:
        case Kind::shared: return SizeHint::exactly(done_ ? 0 : view_.size());
        case Kind::source: return source_->size_hint();
    }
    return {};
}

bool Body::is_end_stream() const {
    switch (kind_) {
        case Kind::empty: return true;
        case Kind::source: return source_->is_end_stream();
        default: return done_ || view_.empty();
    }
}

std::optional<std::string_view> Body::buffered() const {
    if (kind_ == Kind::empty || kind_ == Kind::source || done_) return std::nullopt;
    return view_;
}

asio::awaitable<base::Result<Frame>> Body::next() {
    if (kind_ == Kind::source) return source_->next();
    if (kind_ == Kind::empty || done_ || view_.empty()) {
        done_ = true;
        return ready(Frame::make_end());
    }
    // Set when next() is called, not when the awaitable runs, so buffered() is nullopt from here
    // on.
    done_ = true;
    return ready(Frame::make_data(view_));
}

std::optional<base::Result<Frame>> Body::poll() {
    if (kind_ == Kind::source) return source_->poll();
    if (kind_ == Kind::empty || done_ || view_.empty()) {
        done_ = true;
        return Frame::make_end();
    }
    done_ = true;
    return Frame::make_data(view_);
}

asio::awaitable<base::Result<std::string>> read_to_string(Body& body, std::size_t limit) {
    std::string out;
    // Reserves only within the limit, so a huge announced length cannot cause a huge allocation.
    if (auto exact = body.size_hint().exact(); exact && *exact <= limit) out.reserve(*exact);
    for (;;) {
        ZG_CO_TRY(Frame frame, co_await body.next());
        if (!frame.is_data()) break;
        // out never grows past limit, so the subtraction cannot wrap: with limit 10 and 8 bytes
        // held, a 3-byte frame fails because 3 > 2.
        if (frame.data.size() > limit - out.size()) co_return base::fail("body exceeds {} bytes", limit);
        out.append(frame.data);
    }
    co_return out;
}

}  // namespace http
