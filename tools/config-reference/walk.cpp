/*
 * Answers questions about a configuration type by walking its description. The functions that
 * describe a type switch on its kind and call themselves on the element type of optionals, arrays
 * and maps until they reach a kind that settles the answer. Default values are found by letting
 * the record write itself into a small writer that builds a JSON value from the calls it receives.
 * That writer relies on balanced begin and end calls, and on a key before each value inside an
 * object.
 */
#include "walk.h"

#include <fmt/format.h>

#include "json/value.h"
#include "json/write.h"

namespace reference {

namespace {

// Writes a JSON value in the order the writer calls come, unlike json::ValueWriter.
class OrderedWriter final : public json::Writer {
public:
    void null() override { place(nullptr); }
    void boolean(bool value) override { place(value); }
    void unsigned_integer(std::uint64_t value) override { place(value); }
    void signed_integer(std::int64_t value) override { place(value); }
    void floating(double value) override { place(value); }
    void string(std::string_view value) override { place(boost::json::string(value)); }
    void begin_object() override { open(boost::json::object()); }
    void key(std::string_view key) override { key_ = key; }
    void end_object() override { close(); }
    void begin_array() override { open(boost::json::array()); }
    void end_array() override { close(); }

    // Moves the result out, so it is meant for one call, after the outermost container has been
    // closed.
    boost::json::value take() { return std::move(root_); }

private:
    // A finished value becomes the root when no container is open. Otherwise it goes into the
    // innermost one: under the pending key in an object, at the end of an array.
    void place(boost::json::value value) {
        if (stack_.empty()) {
            root_ = std::move(value);
        } else if (stack_.back().is_object()) {
            stack_.back().as_object()[key_] = std::move(value);
        } else {
            stack_.back().as_array().push_back(std::move(value));
        }
    }
    void open(boost::json::value container) {
        stack_.push_back(std::move(container));
        // Saves the key under which this container will itself be stored, because keys inside it
        // overwrite key_. For "a": {"b": 1}, "a" is saved here, key_ becomes "b", and close()
        // brings "a" back. Both stacks grow and shrink together.
        keys_.push_back(key_);
    }
    void close() {
        // The container has to leave the stack before place() runs, so that place() sees its
        // parent on top.
        boost::json::value done = std::move(stack_.back());
        stack_.pop_back();
        key_ = keys_.back();
        keys_.pop_back();
        place(std::move(done));
    }

    std::vector<boost::json::value> stack_;
    std::vector<std::string> keys_;
    std::string key_;
    boost::json::value root_;
};

}  // namespace

const json::RecordInfo* record_in(const json::TypeInfo& type) {
    switch (type.kind) {
        case json::TypeKind::record: return type.record;
        case json::TypeKind::optional:
        case json::TypeKind::array:
        case json::TypeKind::map: return record_in(*type.element);
        default: return nullptr;
    }
}

// A map of arrays gives "{}[]", outermost layer first; an optional layer adds nothing.
std::string path_suffix(const json::TypeInfo& type) {
    switch (type.kind) {
        case json::TypeKind::optional: return path_suffix(*type.element);
        case json::TypeKind::array: return "[]" + path_suffix(*type.element);
        case json::TypeKind::map: return "{}" + path_suffix(*type.element);
        default: return "";
    }
}

boost::json::object default_of(const json::RecordInfo& record) {
    OrderedWriter writer;
    record.write_default(writer);
    boost::json::value value = writer.take();
    // A default that is not an object yields an empty one, so a caller looking up keys just finds
    // none.
    return value.is_object() ? value.as_object() : boost::json::object();
}

std::string type_words(const json::TypeInfo& type) {
    switch (type.kind) {
        case json::TypeKind::boolean: return "boolean";
        case json::TypeKind::unsigned_integer:
        case json::TypeKind::signed_integer: return "integer";
        case json::TypeKind::number: return "number";
        case json::TypeKind::string:
        case json::TypeKind::enumeration: return "string";
        case json::TypeKind::named: return std::string(type.name);
        case json::TypeKind::array: return "array of " + type_words(*type.element);
        case json::TypeKind::map:
            // A map with numeric keys to strings reads "object of numbered string".
            return (type.numeric_keys ? "object of numbered " : "object of ") + type_words(*type.element);
        case json::TypeKind::record: return "object";
        case json::TypeKind::optional: return type_words(*type.element) + " or null";
        case json::TypeKind::any: return "any JSON value";
    }
    return "";
}

std::string allowed_words(const json::TypeInfo& type) {
    switch (type.kind) {
        case json::TypeKind::unsigned_integer:
            // The full 64-bit range is no real limit and reads "0 or more"; a max of 65535 reads
            // "0 to 65535".
            if (type.max == std::numeric_limits<std::uint64_t>::max()) return "0 or more";
            return fmt::format("0 to {}", type.max);
        case json::TypeKind::signed_integer: return fmt::format("{} to {}", type.min, type.max);
        case json::TypeKind::enumeration: {
            std::string out;
            for (const std::string_view name : type.names) {
                if (!out.empty()) out += ", ";
                // Each name appears as the JSON string a user would type, in backticks for
                // Markdown.
                out += fmt::format("`\"{}\"`", name);
            }
            return out;
        }
        // The null of an optional is not mentioned here; type_words says it with "or null".
        case json::TypeKind::optional:
        case json::TypeKind::array:
        case json::TypeKind::map: return allowed_words(*type.element);
        default: return "";
    }
}

}  // namespace reference
