#include "admin/streams.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "admin/handlers.h"
#include "admin/responses.h"
#include "admin/status.h"
#include "auth/cookie.h"
#include "base/timeout.h"
#include "json/value.h"
#include "json/write.h"
#include "server/extensions.h"

namespace admin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeepAlive = ":\n\n";

std::int64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
}

// Sleeps until `deadline`; false when the server began to shut down first.
asio::awaitable<bool> wait_until(Clock::time_point deadline, const std::optional<base::CancellationToken>& shutdown) {
    const auto now = Clock::now();
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    if (!shutdown) {
        if (left > Clock::duration::zero()) co_await base::sleep_for(left);
        co_return true;
    }
    if (shutdown->is_cancelled()) co_return false;
    if (left == Clock::duration::zero()) co_return true;
    co_return co_await base::sleep_unless_cancelled(left, *shutdown);
}

// The common shape of both streams: one pending chunk, the instant of the last output (for
// keep-alives), the end flag, and what they hold for their whole life.
class StreamBase : public http::BodySource {
public:
    StreamBase(std::shared_ptr<runtime::App> app, std::string token, base::Semaphore::Permit permit,
               std::optional<base::CancellationToken> shutdown, Clock::duration keep_alive)
        : app_(std::move(app)),
          token_(std::move(token)),
          permit_(std::move(permit)),
          shutdown_(std::move(shutdown)),
          keep_alive_(keep_alive),
          last_output_(Clock::now()) {}

protected:
    // Ends the stream; its permit is returned at once, not only when the body is dropped.
    http::Frame finish() {
        ended_ = true;
        permit_.release();
        return http::Frame::make_end();
    }
    http::Frame emit(std::string bytes) {
        chunk_ = std::move(bytes);
        last_output_ = Clock::now();
        return http::Frame::make_data(chunk_);
    }

    std::shared_ptr<runtime::App> app_;
    std::string token_;
    base::Semaphore::Permit permit_;
    std::optional<base::CancellationToken> shutdown_;
    Clock::duration keep_alive_;
    Clock::time_point last_output_;
    std::string chunk_;
    bool ended_ = false;
};

class EventsSource final : public StreamBase {
public:
    using StreamBase::StreamBase;

    asio::awaitable<base::Result<http::Frame>> next() override {
        if (ended_) co_return http::Frame::make_end();
        if (started_) {
            const auto due = last_snapshot_ + stream_timings().snapshot_period;
            const auto quiet = last_output_ + keep_alive_;
            if (quiet < due) {
                if (!co_await wait_until(quiet, shutdown_)) co_return finish();
                co_return emit(std::string(kKeepAlive));
            }
            if (!co_await wait_until(due, shutdown_)) co_return finish();
        }
        if (!co_await session_alive(*app_, token_)) co_return finish();
        if (shutdown_ && shutdown_->is_cancelled()) co_return finish();
        std::string data = R"({"logs":)";
        data += json::to_compact(logs_payload(*app_));
        data += R"(,"status":)";
        data += json::to_compact(status_payload(*app_));
        data += '}';
        started_ = true;
        last_snapshot_ = Clock::now();
        co_return emit(frame_event("snapshot", data));
    }

private:
    bool started_ = false;
    Clock::time_point last_snapshot_{};
};

class LiveLogsSource final : public StreamBase {
public:
    LiveLogsSource(std::shared_ptr<runtime::App> app, std::string token, base::Semaphore::Permit permit,
                   std::optional<base::CancellationToken> shutdown, logging::LiveReceiver receiver)
        : StreamBase(std::move(app), std::move(token), std::move(permit), std::move(shutdown),
                     stream_timings().live_keep_alive),
          receiver_(std::move(receiver)),
          next_check_(Clock::now() + stream_timings().session_check),
          next_heartbeat_(Clock::now() + stream_timings().live_heartbeat) {}

    asio::awaitable<base::Result<http::Frame>> next() override {
        if (ended_) co_return http::Frame::make_end();
        // Session re-checks that fall due while nothing is sent write nothing: the loop waits on.
        for (;;) {
            if (Clock::now() >= next_check_) {
                if (!co_await session_alive(*app_, token_)) co_return finish();
                next_check_ = Clock::now() + stream_timings().session_check;
            }
            logging::LiveItem item;
            if (receiver_.try_receive(item)) co_return item_frame(item);
            if (shutdown_ && shutdown_->is_cancelled()) co_return finish();
            const auto quiet = last_output_ + keep_alive_;
            base::Until until = base::Until::at(std::min({next_check_, quiet, next_heartbeat_}));
            until.token = shutdown_;
            auto waited = co_await base::run_until(std::move(until), receiver_.receive());
            if (waited.value) co_return item_frame(*waited.value);
            if (waited.ended != base::Ended::deadline) co_return finish();
            const auto now = Clock::now();
            if (now >= next_heartbeat_) {
                if (!co_await session_alive(*app_, token_)) co_return finish();
                next_check_ = Clock::now() + stream_timings().session_check;
                next_heartbeat_ = Clock::now() + stream_timings().live_heartbeat;
                co_return emit(frame_event("heartbeat", "{}"));
            }
            if (now >= quiet) co_return emit(std::string(kKeepAlive));
        }
    }

private:
    http::Frame item_frame(const logging::LiveItem& item) {
        next_heartbeat_ = Clock::now() + stream_timings().live_heartbeat;
        if (item.entry) return emit(frame_event("log", live_entry_text(*item.entry)));
        if (item.missed > 0) return emit(frame_event("gap", R"({"dropped":)" + std::to_string(item.missed) + "}"));
        return finish();
    }

    logging::LiveReceiver receiver_;
    Clock::time_point next_check_;
    Clock::time_point next_heartbeat_;
};

}  // namespace

std::unique_ptr<http::BodySource> live_logs_source(std::shared_ptr<runtime::App> app, std::string token,
                                                   base::Semaphore::Permit permit,
                                                   std::optional<base::CancellationToken> shutdown) {
    auto receiver = app->logs->subscribe();
    return std::make_unique<LiveLogsSource>(std::move(app), std::move(token), std::move(permit), std::move(shutdown),
                                            std::move(receiver));
}

StreamTimings& stream_timings() {
    static StreamTimings timings;
    return timings;
}

boost::json::value logs_payload(const runtime::App& app) {
    json::ValueWriter w;
    w.begin_object();
    w.key("capacity");
    w.unsigned_integer(kLogCapacity);
    w.key("entries");
    w.begin_array();
    if (app.logs) {
        for (const auto& entry : app.logs->recent_limit(kLogWindow)) {
            if (entry) w.write(*entry);
        }
    }
    w.end_array();
    w.key("dropped");
    w.unsigned_integer(app.logs ? app.logs->dropped() : 0);
    w.key("window");
    w.unsigned_integer(kLogWindow);
    w.end_object();
    return w.take();
}

std::string frame_event(std::string_view name, std::string_view data) {
    std::string out;
    out.reserve(name.size() + data.size() + 17);
    out += "event: ";
    out += name;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
    return out;
}

std::string live_entry_text(const logging::LogEntry& entry) { return json::to_compact(entry); }

asio::awaitable<bool> session_alive(const runtime::App& app, const std::string& token) {
    const auto days = static_cast<std::int64_t>(app.load()->config->administration.session_days);
    auto session = co_await app.store.session_at_with_browser_lifetime(token, unix_now(), days * 86'400);
    co_return session && session->has_value();
}

std::unique_ptr<http::BodySource> events_source(std::shared_ptr<runtime::App> app, std::string token,
                                                base::Semaphore::Permit permit,
                                                std::optional<base::CancellationToken> shutdown) {
    return std::make_unique<EventsSource>(std::move(app), std::move(token), std::move(permit), std::move(shutdown),
                                          stream_timings().events_keep_alive);
}

namespace {

// The stream answer: 200 with the event-stream headers and the source as body.
http::Response stream_answer(std::unique_ptr<http::BodySource> source) {
    http::Response response;
    response.status = 200;
    response.headers.set(http::Token::content_type, "text/event-stream");
    response.headers.set(http::Token::cache_control, "no-cache");
    response.body = http::Body::from_source(std::move(source));
    return response;
}

std::optional<base::CancellationToken> shutdown_of(const http::Request& request) {
    if (const auto* shutdown = request.extensions.get<server::ServerShutdown>()) return shutdown->token;
    return std::nullopt;
}

}  // namespace

asio::awaitable<http::Response> events(std::shared_ptr<runtime::App> app, http::Request& request) {
    auto token = auth::cookie_secret(request.headers);
    if (!token) co_return reject(401, "auth.required");
    auto permit = app->event_viewers->try_acquire();
    if (!permit) co_return ApiError{"events.too_many_viewers", 429}.into_response();
    co_return stream_answer(events_source(app, std::move(*token), std::move(*permit), shutdown_of(request)));
}

asio::awaitable<http::Response> live_logs_stream(std::shared_ptr<runtime::App> app, http::Request& request) {
    auto token = auth::cookie_secret(request.headers);
    if (!token) co_return reject(401, "auth.required");
    auto permit = app->event_viewers->try_acquire();
    if (!permit) co_return ApiError{"events.too_many_viewers", 429}.into_response();
    co_return stream_answer(live_logs_source(app, std::move(*token), std::move(*permit), shutdown_of(request)));
}

}  // namespace admin
