#pragma once
// The parse result of one command of the tree: each argument's value (already converted by its
// kind) and where the value came from, plus the chosen subcommand's own matches.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "net/address.h"

namespace cli {

enum class ValueSource { command_line, environment, default_value };

using ArgValue = std::variant<bool, std::uint64_t, std::string, net::SocketAddress, std::vector<std::string>>;

struct MatchedArg {
    ArgValue value;
    ValueSource source = ValueSource::default_value;
};

struct ArgMatches {
    // Arguments that hold a value, by id; flags are always present (false by default).
    std::map<std::string, MatchedArg, std::less<>> args;
    std::string subcommand_name;  // "" when no subcommand was given
    std::shared_ptr<const ArgMatches> subcommand;

    const MatchedArg* find(std::string_view id) const;

    // The value of id when it has one; a value of another type is an error.
    template <typename T>
    base::Result<std::optional<T>> get(std::string_view id) const {
        const MatchedArg* arg = find(id);
        if (!arg) return std::optional<T>();
        if (const T* value = std::get_if<T>(&arg->value)) return std::optional<T>(*value);
        return base::fail("argument '{}' does not hold a value of the requested type", id);
    }

    // Like get, but a missing value is "the following required argument was not provided: <id>".
    template <typename T>
    base::Result<T> required(std::string_view id) const {
        auto value = ZG_TRY(get<T>(id));
        if (!value) return base::fail("the following required argument was not provided: {}", id);
        return std::move(*value);
    }
};

}  // namespace cli
