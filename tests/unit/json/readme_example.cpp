// The README example, compiled as part of the tests (see readme_example_test.cpp).
#include "readme_example.h"

namespace vhost {

bool read_seconds(json::Reader& reader, std::chrono::seconds& out) {
    std::uint32_t seconds = 0;
    if (!reader.read(seconds)) return false;
    out = std::chrono::seconds(seconds);
    return true;
}

void write_seconds(json::Writer& writer, const std::chrono::seconds& value) {
    writer.unsigned_integer(static_cast<std::uint64_t>(value.count()));
}

bool check_limits(json::Reader& reader, Limits& limits) {
    if (limits.min > limits.max) return reader.fail("min must not exceed max");
    return true;
}

// Without a `tls_limits` key, a TLS member gets the default limits.
void default_tls_limits(Member& member) {
    if (member.tls) member.tls_limits = Limits{};
}

}  // namespace vhost
