#pragma once
// The cold worker's queue: the commands that write and delete cold files, run one at a time in
// the order they were queued.
//
// The bound of 16 counts Persist commands only (each holds a whole body). Deletions and clears
// are never refused while the worker runs: they wait behind what is ahead of them, so a purge
// never loses its files and never overtakes a persist. Once the worker has stopped taking
// persists (cancellation), it drains what is queued and ends; only then are deletions refused
// as closed, and their producers run them directly.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/broadcast.h"
#include "cache/entry.h"
#include "cache/key.h"

namespace cache {

namespace asio = boost::asio;

// One object on its way from the hot tier to disk, with the hot store's generations read when
// it left the store.
struct ColdDraft {
    Key key{};
    Entry entry;
    std::filesystem::path root;
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
    std::uint64_t scope_generation = 0;
    std::uint64_t key_generation = 0;
};

// Fires once the work it was handed with has run (or was given up with the cache).
class Completion {
public:
    Completion();
    // A completion that has already fired.
    static Completion done();

    void fire() const;
    bool fired() const;
    // True when fired before the deadline.
    asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    std::shared_ptr<base::Broadcast> signal_;
};

struct ColdCommand {
    struct Persist {
        ColdDraft draft;
    };
    struct Delete {
        std::vector<std::filesystem::path> paths;
    };
    struct Clear {
        std::filesystem::path root;
    };
    std::variant<Persist, Delete, Clear> work;
    std::optional<Completion> done;
};

class ColdQueue {
public:
    static constexpr std::size_t kPersistBound = 16;

    enum class Sent { queued, full, closed };

    explicit ColdQueue(const asio::any_io_executor& executor);
    ~ColdQueue();

    // Never waits. Persists: full at 16 queued, closed after `stop_persists`; other commands:
    // closed once the worker has ended.
    Sent try_send(ColdCommand& command);
    std::size_t free_persist_slots() const;

    // --- The worker's side

    std::optional<ColdCommand> try_receive();
    // Until a command may be there or `ring` was called (wake-ups may be spurious).
    asio::awaitable<void> wait();
    void ring();
    void stop_persists();
    // Ends the queue when it is empty (true); later sends are refused as closed. The
    // completions of commands still queued when the worker gives up fire.
    bool end_if_empty();
    void abandon();
    bool ended() const;
    // Until the worker has ended; true when it had before the deadline.
    asio::awaitable<bool> wait_ended(std::chrono::steady_clock::time_point deadline) const;
    const asio::any_io_executor& executor() const { return executor_; }

    struct Doorbell;

private:
    asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::deque<ColdCommand> commands_;
    std::size_t persists_ = 0;
    bool persists_stopped_ = false;
    bool ended_ = false;
    Completion ended_signal_;
    std::unique_ptr<Doorbell> doorbell_;
};

}  // namespace cache
