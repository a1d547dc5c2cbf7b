#pragma once
// A small example of each section of the configuration document: the keys a first setup sets,
// the rest left at their defaults.

#include <optional>
#include <string_view>

namespace reference {

// The section's example as JSON text (the section's value alone), or none.
std::optional<std::string_view> example_of(std::string_view section);

}  // namespace reference
