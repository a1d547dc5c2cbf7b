#pragma once
// What both outputs need from a schema: the default of each key, the type in words, and the
// records a type leads to.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/schema.h"

namespace reference {

// The record a type holds, through optional, array and map layers; null when none.
const json::RecordInfo* record_in(const json::TypeInfo& type);

// How a nested record is named after its key: "[]" per array layer, "{}" per map layer.
std::string path_suffix(const json::TypeInfo& type);

// A default-constructed record as a JSON value, members in declaration order.
boost::json::object default_of(const json::RecordInfo& record);

// The type in words ("string", "array of integer", "socket address or null").
std::string type_words(const json::TypeInfo& type);

// The values the type allows beyond its kind: enumeration names, integer ranges; empty if none.
std::string allowed_words(const json::TypeInfo& type);

}  // namespace reference
