/*
 * Parses an issue request within fixed memory, writes it out again in a stable member order and
 * overwrites its credentials on demand. The State behind each request owns two arenas: parse
 * builds its result in one and uses the other as scratch, which write_sorted reuses for its sorted
 * copy once the parser is gone. Each arena is backed by the null resource, so running out throws
 * bad_alloc instead of reaching for the heap. Text that must contain the credentials has to be
 * written before wipe_credentials, which alters the held value itself.
 */
#include "acme/issue_request.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/null_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serializer.hpp>

namespace acme {

namespace json = boost::json;

namespace {

// A 16 KiB body needs at most a few hundred KiB of values (a flat array of 8,192 zeros, a
// flat object of 2,730 one-letter members) and as much scratch.
constexpr std::size_t kArenaBytes = 512 * 1024;

constexpr std::array<std::string_view, 5> kCredentialMembers = {"key_secret", "api_token", "application_key",
                                                                "application_secret", "consumer_key"};

// Copies recursively into `storage`: {"b":1,"a":[2,1]} becomes {"a":[2,1],"b":1}, since array
// order carries meaning and is kept.
json::value sorted(const json::value& in, const json::storage_ptr& storage) {
    if (const auto* object = in.if_object()) {
        std::vector<const json::key_value_pair*> members;
        members.reserve(object->size());
        for (const auto& member : *object) members.push_back(&member);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
        json::object out(storage);
        // A monotonic resource does not reuse freed blocks, so growing step by step would use up
        // arena space with abandoned tables.
        out.reserve(members.size());
        for (const auto* member : members) out.emplace(member->key(), sorted(member->value(), storage));
        return out;
    }
    if (const auto* array = in.if_array()) {
        json::array out(storage);
        out.reserve(array->size());
        for (const auto& element : *array) out.push_back(sorted(element, storage));
        return out;
    }
    return json::value(in, storage);
}

}  // namespace

// Member order matters: value_memory is built over the buffer of `values`, which must therefore
// exist first.
struct IssueRequest::State {
    std::vector<unsigned char> values = std::vector<unsigned char>(kArenaBytes);
    std::vector<unsigned char> scratch = std::vector<unsigned char>(kArenaBytes);
    json::monotonic_resource value_memory{values.data(), values.size(), json::get_null_resource()};
    json::value value;

    ~State() {
        value = nullptr;
        explicit_bzero(values.data(), values.size());
        explicit_bzero(scratch.data(), scratch.size());
    }
};

std::expected<IssueRequest, std::string> IssueRequest::parse(std::string_view text) {
    auto state = std::make_unique<State>();
    try {
        json::monotonic_resource scratch_memory(state->scratch.data(), state->scratch.size(),
                                                json::get_null_resource());
        json::parser parser{json::storage_ptr(&scratch_memory)};
        // The constructor's storage serves the parser's own working memory; reset names a separate
        // storage for the result.
        parser.reset(json::storage_ptr(&state->value_memory));
        boost::system::error_code ec;
        parser.write(text.data(), text.size(), ec);
        if (ec) return std::unexpected(ec.message());
        state->value = parser.release();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("request body too complex"));
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    return IssueRequest(std::move(state));
}

IssueRequest::IssueRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}
IssueRequest::IssueRequest(IssueRequest&&) noexcept = default;
IssueRequest& IssueRequest::operator=(IssueRequest&&) noexcept = default;
// The special members are defined here because unique_ptr needs the complete State to delete it,
// and the header only declares it.
IssueRequest::~IssueRequest() = default;

// Must not be called on a moved-from request, whose state_ is null.
const json::value& IssueRequest::value() const { return state_->value; }

// Although const, it writes to the shared scratch arena, so calls on one request must not overlap.
// On false, `out` may already hold part of the text.
bool IssueRequest::write_sorted(base::SecretBuffer& out) const {
    try {
        // The sorted copy and the writer's chunks stay inside the wiped arenas.
        json::monotonic_resource copy_memory(state_->scratch.data(), state_->scratch.size(), json::get_null_resource());
        const json::value ordered = sorted(state_->value, json::storage_ptr(&copy_memory));
        json::serializer writer;
        writer.reset(&ordered);
        std::array<char, 4096> chunk;
        while (!writer.done()) out.append(writer.read(chunk.data(), chunk.size()));
        explicit_bzero(chunk.data(), chunk.size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void IssueRequest::wipe_credentials() {
    auto* object = state_->value.if_object();
    if (!object) return;
    for (std::string_view name : kCredentialMembers) {
        if (auto* member = object->if_contains(name); member && member->is_string()) {
            auto& text = member->get_string();
            // The string keeps its length and only its bytes become zero. explicit_bzero is used
            // because a plain memset may be optimized away.
            explicit_bzero(text.data(), text.size());
        }
    }
}

}  // namespace acme
