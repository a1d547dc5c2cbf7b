#pragma once
// A named logger's lines while the capture lives, at every level from debug up; the logger's own
// level is restored at the end.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/logging.h"

namespace test {

class CapturedLog {
public:
    // `pattern` empty: the logger's own line format.
    explicit CapturedLog(std::string_view logger, std::string_view pattern = {})
        : log_(base::logging::get(std::string(logger))), level_(log_->level()) {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        if (!pattern.empty()) sink_->set_pattern(std::string(pattern));
        log_->sinks().push_back(sink_);
        log_->set_level(spdlog::level::debug);
    }
    ~CapturedLog() {
        log_->set_level(level_);
        log_->sinks().pop_back();
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::logger> log_;
    spdlog::level::level_enum level_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace test
