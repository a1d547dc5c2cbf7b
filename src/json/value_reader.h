/*
 * Declares a Reader that walks a parsed value in place through a cursor. Typed reads look at the
 * value under the cursor, and the compound reads move it through the children; after a false
 * result, error() gives the message.
 */
#pragma once
// The reader of an already parsed JSON value. Object members are met in ascending byte order of
// their keys; errors carry the message only.

#include <string>

#include <boost/json/value.hpp>

#include "json/error.h"
#include "json/schema.h"

namespace json {

class ValueReader final : public Reader {
public:
    // Keeps the address of root, which must outlive the reader and stay unchanged while it is
    // read.
    explicit ValueReader(const boost::json::value& root) : current_(&root) {}

    Kind peek() override;
    bool null(bool& was_null) override;
    bool boolean(bool& out) override;
    bool string(std::string_view& out, std::string_view expected) override;
    bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) override;
    bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) override;
    bool floating(double& out, std::string_view expected) override;
    bool record(const RecordInfo& info, void* object) override;
    bool enumeration(std::span<const std::string_view> names, std::size_t& index) override;
    bool sequence(ElementSink& sink, std::string_view expected) override;
    bool map(EntrySink& sink, const MapKeyInfo& key) override;
    bool any(boost::json::value& out) override;
    bool skip() override;
    bool fail(std::string message) override;

    ReadError error() const;

private:
    bool invalid_type_here(std::string_view expected);
    bool numeric_key(std::string_view text, const MapKeyInfo& key, std::uint64_t& out);

    // The value the next read looks at; never null, as it starts at the root and moves only to
    // children and back.
    const boost::json::value* current_;
    // Set by the first failure and never cleared.
    bool failed_ = false;
    std::string message_;
};

}  // namespace json
