#pragma once
// One streaming encoder state of a content coding (gzip, deflate, br, zstd) at the fixed fastest
// level: input in, compressed output out, with explicit flushes and the end of the stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "model/compression/policy.h"

namespace compression {

enum class Operation : std::uint8_t {
    process,  // take input; output comes when the encoder chooses
    flush,    // everything taken so far becomes decodable output
    finish,   // the end of the stream
};

class Codec {
public:
    virtual ~Codec() = default;

    // Advances `input` past what was taken and `output` past what was written. `process` returns
    // true once all input is taken, false when the output is full first; `flush` and `finish`
    // take no input and return true once complete, false when they need more output room.
    virtual base::Result<bool> run(Operation operation, std::string_view& input, std::span<char>& output) = 0;
};

// An encoder state for `coding` (not identity). A known length of the whole input lets the
// encoder size its window and tables to it; the input must then be exactly that long.
base::Result<std::unique_ptr<Codec>> make_codec(Coding coding, std::optional<std::uint64_t> known_length);

}  // namespace compression
