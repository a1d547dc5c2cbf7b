#pragma once
// Key lookup and the record-specific texts shared by the readers.

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/schema.h"

namespace json {

inline constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

// The field named by `key` or by its alias, or kNoField.
inline std::size_t find_field(const RecordInfo& info, std::string_view key) {
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        const FieldInfo& f = info.fields[i];
        if (f.key == key || (!f.alias.empty() && f.alias == key)) return i;
    }
    return kNoField;
}

inline std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return kNoField;
}

// Every accepted key in declaration order, each alias right after its key.
inline std::vector<std::string_view> field_names(const RecordInfo& info) {
    std::vector<std::string_view> names;
    for (const FieldInfo& f : info.fields) {
        names.push_back(f.key);
        if (!f.alias.empty()) names.push_back(f.alias);
    }
    return names;
}

// "struct Vhost"
inline std::string record_expected(const RecordInfo& info) {
    std::string out = "struct ";
    out += info.name;
    return out;
}

// "struct Vhost with 33 elements"
inline std::string record_expected_length(const RecordInfo& info) {
    return record_expected(info) + " with " + std::to_string(info.fields.size()) + " elements";
}

}  // namespace json
