#pragma once
// The text of UPDATE_CHECK.toml, compiled into the executable.

#include <string_view>

namespace update_check {

std::string_view embedded_defaults_text();

}  // namespace update_check
