#pragma once
// The description of every key of the configuration document, shown in the reference.

#include <optional>
#include <span>
#include <string_view>

namespace reference {

struct Description {
    std::string_view where;  // "administration", "vhosts[].backends[].url"
    std::string_view text;
};

std::span<const Description> descriptions();

std::optional<std::string_view> description_of(std::string_view where);

}  // namespace reference
