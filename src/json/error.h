#pragma once
// A reading error: the message, where the text reader stood (text input only) and the path of
// keys and indices that led to the failing value (path-tracked reading only).

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace base {
class Error;
}

namespace json {

struct Position {
    std::size_t line = 1;    // from 1
    std::size_t column = 0;  // bytes from the start of the line

    friend bool operator==(const Position&, const Position&) = default;
};

struct PathSegment {
    enum class Kind { member, element, variant, unnamed };
    Kind kind = Kind::unnamed;
    std::string key;         // member and variant
    std::size_t index = 0;   // element

    friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

struct ReadError {
    // syntax: the text is not well-formed JSON (or trails something after the value); data: the
    // JSON is well formed but does not fit the record.
    enum class Kind : unsigned char { data, syntax };

    std::string message;
    std::optional<Position> position;              // set by the text readers
    std::optional<std::vector<PathSegment>> path;  // set by the path-tracked reader
    Kind kind = Kind::data;

    // "config.vhosts[0].id" ("" for an empty path).
    std::string path_text() const;

    // The text an administrator sees: "<path>: " when the path holds a named segment, the
    // message, then " at line <L> column <C>" when a position is known.
    std::string text() const;

    // A base::Error whose message is text() (include "base/error.h" where it is used).
    template <class E>
        requires std::same_as<E, base::Error>
    operator E() const {
        return E(text());
    }

    friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace json
