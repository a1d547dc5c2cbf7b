/*
 * Renders the path and position of a read error as text, building one string from left to right.
 * text() calls path_text() only when at least one segment is not unnamed, so a path of unnamed
 * segments alone shows just the message and position.
 */
#include "json/error.h"

namespace json {

std::string ReadError::path_text() const {
    std::string out;
    if (!path) return out;
    bool first = true;
    for (const PathSegment& segment : *path) {
        // An index attaches without a dot and the first segment takes none: member "a", element 0,
        // member "b" gives "a[0].b".
        if (segment.kind != PathSegment::Kind::element && !first) out += '.';
        switch (segment.kind) {
            case PathSegment::Kind::member:
            case PathSegment::Kind::variant: out += segment.key; break;
            case PathSegment::Kind::element:
                out += '[';
                out += std::to_string(segment.index);
                out += ']';
                break;
            case PathSegment::Kind::unnamed: out += '?'; break;
        }
        first = false;
    }
    return out;
}

std::string ReadError::text() const {
    std::string out;
    if (path) {
        bool named = false;
        for (const PathSegment& segment : *path) {
            if (segment.kind != PathSegment::Kind::unnamed) named = true;
        }
        if (named) {
            out = path_text();
            out += ": ";
        }
    }
    out += message;
    if (position) {
        out += " at line ";
        out += std::to_string(position->line);
        out += " column ";
        out += std::to_string(position->column);
    }
    return out;
}

}  // namespace json
