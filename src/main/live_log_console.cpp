#include "main/live_log_console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "base/utf8_decode.h"
#include "json/value.h"
#include "main/command_line.h"
#include "main/live_log_commands.h"
#include "main/live_log_filters.h"
#include "main/live_log_window.h"
#include "main/sse_events.h"

namespace cli {
namespace asio = boost::asio;

namespace {

constexpr std::int64_t kBrowserLifetime = 2'592'000;
constexpr std::int64_t kSessionLifetime = 28'800;
constexpr std::size_t kFirstBacklog = 25;
constexpr std::size_t kLaterBacklog = 1024;
// The backlog's own bound: 1,024 entries take far more than the calls of the other commands
// may answer.
constexpr std::size_t kMaxBacklogBody = 8 * 1024 * 1024;
constexpr auto kHeadDeadline = std::chrono::seconds(10);
constexpr auto kStreamEndPause = std::chrono::milliseconds(500);
constexpr auto kRetryPause = std::chrono::seconds(1);
// Standard input: lines waiting for the console, and the longest line kept.
constexpr std::size_t kQueuedLines = 64;
constexpr std::size_t kMaxLine = 4096;

// ---- terminal output ----

// Writes all of `text`, going on after an interrupted write.
base::Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            return base::fail(base::Error(std::strerror(code))
                                  .context(fd == STDOUT_FILENO ? "cannot write to standard output"
                                                               : "cannot write to standard error"));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

base::Status out(std::string_view text) { return write_all(STDOUT_FILENO, text); }
// Notices on standard error; a failure to write them changes nothing.
void notice(std::string_view text) { (void)write_all(STDERR_FILENO, terminal_safe(text) + "\n"); }

// ---- wake-ups of the console task ----

// What the console task waits for: any source that has something for it notifies. Safe from
// any thread; notifications made before the wait are kept (one is enough).
class Wakeups {
public:
    explicit Wakeups(const asio::any_io_executor& executor) : channel_(executor, 1) {}
    void notify() { (void)channel_.try_send(boost::system::error_code{}); }
    asio::awaitable<void> wait() { (void)co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable)); }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Ctrl-C: noted, and the one interruptible wait in progress (a pause, the wait for the stream's
// head) is cancelled through the slot it is bound to.
struct Interrupt {
    bool requested = false;
    asio::cancellation_signal cancel;
};

// ---- standard input ----

// Lines from the reader thread to the console task: at most kQueuedLines wait; the reader waits
// for room, so no line is lost.
class InputQueue {
public:
    enum class Pop { line, empty, closed };

    // Reader side. False when the console is gone.
    bool push(std::string line) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return lines_.size() < kQueuedLines || gone_; });
        if (gone_) return false;
        lines_.push_back(std::move(line));
        if (wake_) wake_();
        return true;
    }
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        if (wake_) wake_();
    }
    bool gone() const {
        const std::lock_guard lock(mutex_);
        return gone_;
    }

    // Console side.
    void attach(std::function<void()> wake) {
        const std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    Pop pop(std::string& line) {
        const std::lock_guard lock(mutex_);
        if (!lines_.empty()) {
            line = std::move(lines_.front());
            lines_.pop_front();
            room_.notify_one();
            return Pop::line;
        }
        return closed_ ? Pop::closed : Pop::empty;
    }
    // The console ends: the reader stops at its next line.
    void detach() {
        const std::lock_guard lock(mutex_);
        gone_ = true;
        wake_ = nullptr;
        room_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    bool gone_ = false;
    std::function<void()> wake_;
};

// Cuts `line` to kMaxLine bytes, not inside a character.
void cut_line(std::string& line) {
    if (line.size() <= kMaxLine) return;
    std::size_t keep = kMaxLine;
    while (keep > kMaxLine - 3 && base::is_utf8_continuation(line[keep])) --keep;
    line.resize(keep);
}

// The reader thread: one line at a time up to its line feed (a carriage return before it goes
// too). It ends at the end of input, a read error, a line that is not UTF-8 or when the console
// is gone, and closes the queue.
void read_input(const std::shared_ptr<InputQueue>& queue) {
    std::string line;
    bool skipping = false;  // the rest of a line longer than kMaxLine
    char buffer[4096];
    const auto deliver = [&]() {
        if (!line.empty() && line.back() == '\r' && !skipping) line.pop_back();
        cut_line(line);
        if (!base::valid_utf8(line)) return false;
        const bool taken = queue->push(std::move(line));
        line.clear();
        skipping = false;
        return taken;
    };
    while (!queue->gone()) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 && (!line.empty() || skipping)) (void)deliver();
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        bool stop = false;
        while (!chunk.empty()) {
            const std::size_t feed = chunk.find('\n');
            const std::string_view part = chunk.substr(0, feed);
            if (!skipping) {
                line.append(part.substr(0, kMaxLine + 1 - std::min(line.size(), kMaxLine + 1)));
                if (line.size() > kMaxLine) {
                    // Kept whole until the cut, so a carriage return at the end is not taken.
                    cut_line(line);
                    skipping = true;
                }
            }
            if (feed == std::string_view::npos) break;
            chunk.remove_prefix(feed + 1);
            if (!deliver()) {
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
    queue->close();
}

// Starts the reader on a detached thread that never takes SIGINT or SIGWINCH: they go to the
// console's thread.
void start_input_reader(std::shared_ptr<InputQueue> queue) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread([queue = std::move(queue)] { read_input(queue); }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// ---- the stream body ----

// Reads the stream's body for the console: one frame at a time, the next read only after the
// console has taken the frame (its bytes stay valid until then). The pump owns the body.
struct Pump {
    explicit Pump(const asio::any_io_executor& executor) : taken(executor, 1) {}
    std::optional<base::Result<http::Frame>> frame;
    asio::experimental::channel<void(boost::system::error_code)> taken;
    asio::cancellation_signal stop;
};

asio::awaitable<void> pump_body(http::Body body, std::shared_ptr<Pump> pump, std::shared_ptr<Wakeups> wakeups) {
    while (true) {
        base::Result<http::Frame> frame = co_await body.next();
        const bool last = !frame || frame->is_end();
        pump->frame = std::move(frame);
        wakeups->notify();
        if (last) co_return;
        auto [ec] = co_await pump->taken.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// ---- the console ----

enum class End { normal };
// How a stage of the connection cycle ended: go on, end normally, or a fatal error.
using Step = std::variant<std::monostate, End, base::Error>;

class Console {
public:
    Console(const db::Store& store, const LocalAdminClient& client, asio::any_io_executor executor)
        : store_(store),
          client_(client),
          executor_(executor),
          wakeups_(std::make_shared<Wakeups>(executor)),
          interrupt_(std::make_shared<Interrupt>()),
          signals_(executor, SIGINT),
          input_(std::make_shared<InputQueue>()) {}

    asio::awaitable<base::Status> run() {
        watch_interrupt();
        std::signal(SIGPIPE, SIG_IGN);
        Step step = co_await start();
        if (std::holds_alternative<std::monostate>(step)) step = co_await cycle();
        input_->detach();
        signals_.cancel();
        if (auto* error = std::get_if<base::Error>(&step)) co_return base::fail(std::move(*error));
        if (session_) (void)co_await store_.end_session(session_->token_hash, session_->username);
        co_return base::Status{};
    }

private:
    void watch_interrupt() {
        signals_.async_wait([interrupt = interrupt_, wakeups = wakeups_](const boost::system::error_code& ec, int) {
            if (ec) return;
            interrupt->requested = true;
            interrupt->cancel.emit(asio::cancellation_type::terminal);
            wakeups->notify();
        });
    }
    bool interrupted() const { return interrupt_->requested; }

    asio::awaitable<Step> start() {
        auto admin = co_await store_.admin_record();
        if (!admin) co_return std::move(admin.error());
        if (!*admin) co_return base::Error("create the administrator first");
        generation_ = (*admin)->generation;
        auto session = co_await new_session();
        if (!session) co_return std::move(session.error());
        if (!*session) co_return base::Error("credentials changed; retry --livelogs");
        session_ = std::move(**session);
        if (interrupted()) co_return End::normal;

        const std::shared_ptr<Wakeups> wakeups = wakeups_;
        input_->attach([wakeups] { wakeups->notify(); });
        start_input_reader(input_);
        interactive_ = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
        std::string banner = fmt::format(
            "ZelGate live logs {} - all vhosts. Type 'help' for interactive filters; Ctrl-C or 'quit' exits.\n",
            kVersion);
        if (interactive_) banner += "> ";
        if (auto written = out(banner); !written) co_return std::move(written.error());
        co_return std::monostate{};
    }

    asio::awaitable<base::Result<std::optional<db::SessionToken>>> new_session() {
        return store_.create_session_with_lifetime("cli", generation_, std::nullopt, kBrowserLifetime,
                                                   kSessionLifetime);
    }

    // Sleeps unless Ctrl-C comes first.
    asio::awaitable<Step> pause(std::chrono::steady_clock::duration d) {
        if (interrupted()) co_return End::normal;
        asio::steady_timer timer(executor_, d);
        (void)co_await timer.async_wait(
            asio::bind_cancellation_slot(interrupt_->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
        if (interrupted()) co_return End::normal;
        co_return std::monostate{};
    }

    // The connection cycle: request, backlog, stream, and again after a pause.
    asio::awaitable<Step> cycle() {
        while (true) {
            if (interrupted()) co_return End::normal;
            std::optional<http::Response> stream;
            Step step = co_await open_stream(stream);
            if (!std::holds_alternative<std::monostate>(step)) co_return step;
            if (!stream) continue;
            co_await backlog();
            if (interrupted()) co_return End::normal;
            frames_.clear();
            step = co_await follow(std::move(stream->body));
            if (!std::holds_alternative<std::monostate>(step)) co_return step;
        }
    }

    // One request of the stream; `stream` holds the answer when it is a 2xx one. Every other
    // outcome has been reported and paused for.
    asio::awaitable<Step> open_stream(std::optional<http::Response>& stream) {
        http::Request head;
        head.method = http::MethodKind::get;
        head.target = fmt::format("{}://{}/api/live-logs", client_.scheme(), authority_of(client_.address()));
        head.headers.append(http::HeaderName("cookie"), "zelgate_session=" + session_->token, true);
        head.headers.append(http::HeaderName("accept"), "text/event-stream");

        // The head's deadline cancels the request through the same slot as Ctrl-C; a late timer
        // finds the attempt over and leaves the slot alone.
        struct Attempt {
            bool active = true;
            bool timed_out = false;
        };
        auto attempt = std::make_shared<Attempt>();
        asio::steady_timer deadline(executor_, kHeadDeadline);
        deadline.async_wait([attempt, interrupt = interrupt_](const boost::system::error_code& ec) {
            if (ec || !attempt->active) return;
            attempt->timed_out = true;
            interrupt->cancel.emit(asio::cancellation_type::terminal);
        });
        upstream::SendResult sent;
        if (!interrupted()) {
            sent = co_await client_.client()->send(head, http::Body::empty(), interrupt_->cancel.slot());
        }
        attempt->active = false;
        deadline.cancel();
        if (interrupted()) co_return End::normal;
        if (attempt->timed_out) {
            notice("live-log stream connect timeout; reconnecting");
            co_return co_await pause(kRetryPause);
        }
        if (!sent) {
            notice("live-log stream unavailable: " + sent.error().joined() + "; reconnecting");
            co_return co_await pause(kRetryPause);
        }
        if (sent->status < 200 || sent->status > 299) {
            const std::uint16_t status = sent->status;
            sent = std::unexpected(base::Error());  // the refused answer's connection goes
            notice("live-log stream returned " + status_text(status) + "; reconnecting");
            // Only a refused session is renewed: too many viewers or an unavailable store pass,
            // and a new session for each such answer would push other consoles' sessions out.
            if (status == 401) {
                Step renewed = co_await renew_session();
                if (!std::holds_alternative<std::monostate>(renewed)) co_return renewed;
            }
            co_return co_await pause(kRetryPause);
        }
        stream.emplace(std::move(*sent));
        co_return std::monostate{};
    }

    asio::awaitable<Step> renew_session() {
        auto session = co_await new_session();
        if (!session) co_return std::move(session.error());
        if (!*session) co_return base::Error("administrator credentials changed; --livelogs stopped");
        const db::SessionToken old = std::exchange(*session_, std::move(**session));
        (void)co_await store_.end_session(old.token_hash, old.username);
        co_return std::monostate{};
    }

    // Entries made before the stream, oldest first; any failure skips it.
    asio::awaitable<void> backlog() {
        const std::size_t size = window_.seen_any() ? kLaterBacklog : kFirstBacklog;
        auto answer = co_await client_.api(*session_, http::MethodKind::get, fmt::format("/api/logs?limit={}", size),
                                           std::nullopt, kMaxBacklogBody);
        if (!answer) co_return;
        auto document = json::parse_value(*answer);
        if (!document || !document->is_object()) co_return;
        const boost::json::value* entries = document->as_object().if_contains("entries");
        if (entries == nullptr || !entries->is_array()) co_return;
        const boost::json::array& list = entries->get_array();
        std::string printed;
        for (auto it = list.rbegin(); it != list.rend(); ++it) take_entry(*it, false, printed);
        (void)out(printed);
    }

    // Stores a new entry and prints it when it passes the filters.
    void take_entry(const boost::json::value& entry, bool live, std::string& printed) {
        if (window_.admit(entry) == LiveLogWindow::Verdict::repeat) return;
        if (live) window_.trim();
        if (!filters_.paused && live_log_matches(entry, filters_)) print_live_entry(printed, entry, filters_.detail);
    }

    // The event loop on one stream: Ctrl-C, typed lines and the stream's body, each handled to
    // completion before the next is awaited. Sources that are ready take turns.
    asio::awaitable<Step> follow(http::Body body) {
        auto pump = std::make_shared<Pump>(executor_);
        asio::co_spawn(executor_, pump_body(std::move(body), pump, wakeups_),
                       asio::bind_cancellation_slot(pump->stop.slot(), asio::detached));
        Step step = co_await serve_sources(*pump);
        if (!std::holds_alternative<std::monostate>(step)) {
            // The stream is left unread: the pump ends with it.
            pump->stop.emit(asio::cancellation_type::terminal);
            pump->taken.close();
        }
        co_return step;
    }

    asio::awaitable<Step> serve_sources(Pump& pump) {
        while (true) {
            if (interrupted()) co_return End::normal;
            bool served = false;
            if (input_open_) {
                std::string line;
                switch (input_->pop(line)) {
                    case InputQueue::Pop::line: {
                        served = true;
                        Step step = command(line);
                        if (!std::holds_alternative<std::monostate>(step)) co_return step;
                        break;
                    }
                    case InputQueue::Pop::closed: input_open_ = false; break;
                    case InputQueue::Pop::empty: break;
                }
            }
            if (pump.frame) {
                served = true;
                base::Result<http::Frame> frame = std::move(*pump.frame);
                pump.frame.reset();
                if (!frame) {
                    notice("live-log stream error: " + frame.error().joined() + "; reconnecting");
                    co_return co_await after_stream();
                }
                if (frame->is_end()) {
                    notice("live-log stream closed; reconnecting");
                    co_return co_await after_stream();
                }
                Step step = frame->is_data() ? chunk(frame->data) : Step{};
                if (!std::holds_alternative<std::monostate>(step)) co_return step;
                (void)pump.taken.try_send(boost::system::error_code{});
            }
            if (!served) co_await wakeups_->wait();
        }
    }

    // The stream ended: the pause before the next request, then the cycle goes on.
    asio::awaitable<Step> after_stream() {
        Step step = co_await pause(kStreamEndPause);
        if (!std::holds_alternative<std::monostate>(step)) co_return step;
        co_return std::monostate{};
    }

    Step command(const std::string& line) {
        ConsoleText text;
        const CommandOutcome outcome = handle_live_command(line, filters_, window_, interactive_, text);
        if (outcome == CommandOutcome::quit) return End::normal;
        if (!text.err.empty()) (void)write_all(STDERR_FILENO, text.err);
        if (auto written = out(text.out); !written) return std::move(written.error());
        return std::monostate{};
    }

    // A piece of the body: every complete event in it handled, its lines written before the
    // next piece is read.
    Step chunk(std::string_view data) {
        if (auto appended = frames_.append(data); !appended) return std::move(appended.error());
        std::string printed;
        while (true) {
            auto event = frames_.next();
            if (!event) return flush_then(printed, std::move(event.error()));
            if (!*event) break;
            if ((*event)->name == "log") {
                auto entry = json::parse_value((*event)->data);
                if (!entry) return flush_then(printed, base::Error(entry.error().text()));
                take_entry(*entry, true, printed);
            } else if ((*event)->name == "gap") {
                if (auto written = out(printed); !written) return std::move(written.error());
                printed.clear();
                notice(fmt::format("*** live-log receiver lagged: {} entries were dropped before display ***",
                                   dropped((*event)->data)));
            }
        }
        if (auto written = out(printed); !written) return std::move(written.error());
        return std::monostate{};
    }

    // What was printed before a fatal error still goes out.
    static Step flush_then(const std::string& printed, base::Error error) {
        (void)out(printed);
        return error;
    }

    static std::uint64_t dropped(std::string_view data) {
        auto value = json::parse_value(data);
        if (!value || !value->is_object()) return 0;
        const boost::json::value* count = value->as_object().if_contains("dropped");
        return count != nullptr && count->is_uint64() ? count->get_uint64() : 0;
    }

    const db::Store& store_;
    const LocalAdminClient& client_;
    asio::any_io_executor executor_;
    std::shared_ptr<Wakeups> wakeups_;
    std::shared_ptr<Interrupt> interrupt_;
    asio::signal_set signals_;
    std::shared_ptr<InputQueue> input_;

    LiveLogFilters filters_;
    LiveLogWindow window_;
    SseFrameBuffer frames_;
    bool interactive_ = false;
    bool input_open_ = true;
    std::int64_t generation_ = 0;
    std::optional<db::SessionToken> session_;
};

}  // namespace

asio::awaitable<base::Status> run_live_log_console(const db::Store& store, const LocalAdminClient& client) {
    Console console(store, client, co_await asio::this_coro::executor);
    co_return co_await console.run();
}

}  // namespace cli
