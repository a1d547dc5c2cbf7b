#pragma once
// Guards of the refreshes that keep stale objects current: at most one background revalidation
// per storage key, one proactive task per base key, and the in-flight limit of proactive work.

#include <memory>

#include "cache/key.h"

namespace cache {

class Cache;

class BackgroundRevalidationGuard {
public:
    BackgroundRevalidationGuard(std::weak_ptr<Cache> cache, Key key) : cache_(std::move(cache)), key_(key) {}
    BackgroundRevalidationGuard(BackgroundRevalidationGuard&&) noexcept = default;
    BackgroundRevalidationGuard& operator=(BackgroundRevalidationGuard&&) = delete;
    ~BackgroundRevalidationGuard();

private:
    std::weak_ptr<Cache> cache_;
    Key key_{};
};

class ProactiveScheduleGuard {
public:
    ProactiveScheduleGuard(std::weak_ptr<Cache> cache, Key key) : cache_(std::move(cache)), key_(key) {}
    ProactiveScheduleGuard(ProactiveScheduleGuard&&) noexcept = default;
    ProactiveScheduleGuard& operator=(ProactiveScheduleGuard&&) = delete;
    ~ProactiveScheduleGuard();

private:
    std::weak_ptr<Cache> cache_;
    Key key_{};
};

// One unit of `proactive_inflight`.
class ProactiveInflightGuard {
public:
    explicit ProactiveInflightGuard(std::weak_ptr<Cache> cache) : cache_(std::move(cache)) {}
    ProactiveInflightGuard(ProactiveInflightGuard&&) noexcept = default;
    ProactiveInflightGuard& operator=(ProactiveInflightGuard&&) = delete;
    ~ProactiveInflightGuard();

private:
    std::weak_ptr<Cache> cache_;
};

}  // namespace cache
