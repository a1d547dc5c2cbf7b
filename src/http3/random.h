#pragma once
// Random bytes for connection IDs, secrets and packet fields.

#include <cstddef>
#include <cstdint>

namespace http3 {

void random_bytes(std::uint8_t* out, std::size_t n);

}  // namespace http3
