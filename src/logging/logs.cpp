#include "logging/logs.h"

#include <algorithm>
#include <utility>

namespace logging {

namespace {

bool any_sink(const Settings& settings) {
    return settings.file.enabled || settings.logstash.enabled || settings.loki.enabled;
}

}  // namespace

Logs::Logs(Settings settings) : settings_(std::make_shared<const Settings>(std::move(settings))) {}

void Logs::configure(Settings settings) { settings_.store(std::make_shared<const Settings>(std::move(settings))); }

void Logs::push(LogEntry entry) {
    {
        std::unique_lock lock(recent_mutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            if (recent_.size() >= kRecentCapacity) recent_.pop_front();
            recent_.push_back(entry);
        } else {
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (!any_sink(*settings_.load())) return;
    {
        std::lock_guard lock(queue_mutex_);
        if (!queue_closed_ && queue_.size() < kQueueCapacity) {
            queue_.push_back(std::move(entry));
            return;
        }
    }
    queue_dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<LogEntry> Logs::recent_limit(std::size_t limit) const {
    std::lock_guard lock(recent_mutex_);
    const std::size_t n = std::min({limit, kRecentCapacity, recent_.size()});
    return std::vector<LogEntry>(recent_.rbegin(), recent_.rbegin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<LogEntry> Logs::try_take() {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return std::nullopt;
    LogEntry entry = std::move(queue_.front());
    queue_.pop_front();
    return entry;
}

void Logs::close_queue() {
    std::lock_guard lock(queue_mutex_);
    queue_closed_ = true;
    queue_.clear();
}

}  // namespace logging
