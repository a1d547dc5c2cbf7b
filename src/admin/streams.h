#pragma once
// The server-sent event streams of the panel and the recent-log block they share with the log
// query. Each stream is a body source pulled by the connection that writes it: it has no task
// of its own, and dropping it returns its viewer permit (and, for live logs, its subscription).
// A stream re-checks its session while it runs and ends quietly once the session is gone, and
// ends when the server begins to shut down.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/cancellation.h"
#include "base/semaphore.h"
#include "http/body.h"
#include "logging/entry.h"
#include "logging/live.h"
#include "runtime/app.h"

namespace admin {

namespace asio = boost::asio;

inline constexpr std::size_t kLogCapacity = 4096;
inline constexpr std::size_t kLogWindow = 256;

// The periods of the streams; tests shrink them. A stream ends within about two seconds of its
// session's end: the events stream re-checks before every snapshot, the live-log stream every
// `session_check`.
struct StreamTimings {
    std::chrono::steady_clock::duration snapshot_period = std::chrono::seconds(2);
    std::chrono::steady_clock::duration session_check = std::chrono::seconds(1);
    std::chrono::steady_clock::duration events_keep_alive = std::chrono::seconds(10);
    std::chrono::steady_clock::duration live_keep_alive = std::chrono::seconds(5);
    // A quiet live-log stream's "heartbeat" event, counted from its last event.
    std::chrono::steady_clock::duration live_heartbeat = std::chrono::seconds(10);
};

// The timings every new stream takes (tests replace them).
StreamTimings& stream_timings();

// {"capacity":4096,"dropped":n,"entries":[the 256 newest, newest first],"window":256}.
boost::json::value logs_payload(const runtime::App& app);

// One event: "event: <name>\ndata: <data>\n\n".
std::string frame_event(std::string_view name, std::string_view data);

// The "log" event's data: the 26 members in declaration order, compact.
std::string live_entry_text(const logging::LogEntry& entry);

// Whether the session of `token` is still valid now (with the running configuration's
// browser lifetime); a store failure counts as not valid.
asio::awaitable<bool> session_alive(const runtime::App& app, const std::string& token);

// The dashboard stream: a "snapshot" event at once, then one per period.
std::unique_ptr<http::BodySource> events_source(std::shared_ptr<runtime::App> app, std::string token,
                                                base::Semaphore::Permit permit,
                                                std::optional<base::CancellationToken> shutdown);

// The live-log stream: "log" per entry pushed after the call, "gap" with the count a slow
// reader lost, "heartbeat" after a quiet period without events.
std::unique_ptr<http::BodySource> live_logs_source(std::shared_ptr<runtime::App> app, std::string token,
                                                   base::Semaphore::Permit permit,
                                                   std::optional<base::CancellationToken> shutdown);

}  // namespace admin
