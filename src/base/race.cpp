#include "base/race.h"

#include <cstddef>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace base {

namespace {

// The state of one race, shared by its operations' coroutines and completion handlers. The
// timer, the token's callback and the caller's cancellation slot hold it weakly: when every
// operation has ended and the caller has resumed, nothing keeps it.
class Race : public std::enable_shared_from_this<Race> {
public:
    Race(asio::any_io_executor executor, std::size_t count, detail::RaceHandler done)
        : executor_(std::move(executor)),
          operations_(std::make_unique<Operation[]>(count)),
          count_(count),
          unfinished_(count),
          outstanding_(count),
          done_(std::move(done)) {}

    void start(Until until, std::span<asio::awaitable<void>> ops) {
        const std::weak_ptr<Race> weak = weak_from_this();
        // The caller's own cancellation (its slot is cleared by the caller's resumption).
        if (asio::cancellation_slot slot = asio::get_associated_cancellation_slot(done_); slot.is_connected()) {
            caller_slot_ = slot;
            slot.assign([weak](asio::cancellation_type) {
                if (auto race = weak.lock()) race->stop(Ended::cancelled);
            });
        }
        for (std::size_t i = 0; i < count_; ++i) {
            // The coroutine never completes inside co_spawn: it is resumed through the executor
            // at least once before its handler runs.
            asio::co_spawn(executor_, run(shared_from_this(), i, std::move(ops[i])),
                           asio::bind_cancellation_slot(operations_[i].signal.slot(), Completion{shared_from_this()}));
        }
        if (until.deadline != SteadyClock::time_point::max()) {
            timer_.emplace(executor_, until.deadline);
            timer_->async_wait([weak](const boost::system::error_code& ec) {
                if (ec) return;
                if (auto race = weak.lock()) race->stop(Ended::deadline);
            });
        }
        if (until.token) {
            // The callback may run on any thread: the stop itself runs on the executor.
            registration_ = until.token->on_cancel([weak, ex = executor_] {
                asio::post(ex, [weak] {
                    if (auto race = weak.lock()) race->stop(Ended::cancelled);
                });
            });
        }
    }

private:
    struct Operation {
        asio::cancellation_signal signal;
        bool finished = false;
    };

    // Counts the operation as finished however its coroutine ends (returned, threw, or destroyed
    // with its io_context), the moment it does.
    struct Finished {
        Race& race;
        std::size_t index;
        ~Finished() {
            race.operations_[index].finished = true;
            --race.unfinished_;
        }
    };

    static asio::awaitable<void> run(std::shared_ptr<Race> race, std::size_t index, asio::awaitable<void> op) {
        Finished finished{*race, index};
        co_await std::move(op);
    }

    // Each operation's completion handler: the only place its end is reported.
    struct Completion {
        std::shared_ptr<Race> race;
        void operator()(std::exception_ptr failure) const { race->ended(std::move(failure)); }
    };

    void stop(Ended why) {
        if (unfinished_ == 0 || ended_ != Ended::completed) return;
        ended_ = why;
        for (std::size_t i = 0; i < count_; ++i) {
            if (!operations_[i].finished) operations_[i].signal.emit(asio::cancellation_type::terminal);
        }
    }

    void ended(std::exception_ptr failure) {
        if (failure && !failure_) failure_ = std::move(failure);
        if (--outstanding_ != 0) return;
        if (timer_) timer_->cancel();
        registration_ = {};
        if (caller_slot_.is_connected()) caller_slot_.clear();
        std::exception_ptr reported = ended_ == Ended::completed ? failure_ : nullptr;
        // The caller runs on the race's executor.
        asio::dispatch(executor_,
                       [done = std::move(done_), reported, how = ended_]() mutable { std::move(done)(reported, how); });
    }

    asio::any_io_executor executor_;
    std::unique_ptr<Operation[]> operations_;
    std::size_t count_;
    std::size_t unfinished_;   // operations whose coroutine still runs
    std::size_t outstanding_;  // operations whose completion handler has not run
    detail::RaceHandler done_;
    asio::cancellation_slot caller_slot_;
    std::optional<asio::steady_timer> timer_;
    CancellationToken::Registration registration_;
    Ended ended_ = Ended::completed;
    std::exception_ptr failure_;
};

}  // namespace

namespace detail {

void launch_race(RaceHandler done, const asio::any_io_executor& executor, Until until,
                 std::span<asio::awaitable<void>> ops) {
    if (ops.empty() || (until.token && until.token->is_cancelled())) {
        const Ended how = ops.empty() ? Ended::completed : Ended::cancelled;
        asio::post(executor, [done = std::move(done), how]() mutable { std::move(done)(nullptr, how); });
        return;
    }
    auto race = std::make_shared<Race>(executor, ops.size(), std::move(done));
    race->start(std::move(until), ops);
}

}  // namespace detail

asio::awaitable<Ended> run_all_until(Until until, std::vector<asio::awaitable<void>> ops) {
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await detail::race(executor, std::move(until), ops);
}

asio::awaitable<Ended> run_until(Until until, asio::awaitable<void> op) {
    const auto executor = co_await asio::this_coro::executor;
    std::array<asio::awaitable<void>, 1> ops{std::move(op)};
    co_return co_await detail::race(executor, std::move(until), ops);
}

}  // namespace base
