#pragma once
// A value bound to a statement placeholder.

#include <cstdint>
#include <cstddef>
#include <string>
#include <variant>

namespace db {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

}  // namespace db
