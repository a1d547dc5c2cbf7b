#pragma once
// Timestamps of the store: whole Unix seconds, 0 before 1970, saturated at the int64 maximum.

#include <chrono>
#include <cstdint>

namespace db {

std::int64_t unix_seconds(std::chrono::system_clock::time_point when);
std::int64_t unix_now();

}  // namespace db
