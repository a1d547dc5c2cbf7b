#pragma once
// The protocol version of a message.

#include <cstdint>
#include <string_view>

namespace http {

struct Version {
    std::uint8_t major = 1;
    std::uint8_t minor = 1;

    friend bool operator==(const Version&, const Version&) = default;
    friend auto operator<=>(const Version&, const Version&) = default;
};

inline constexpr Version kHttp10{1, 0};
inline constexpr Version kHttp11{1, 1};
inline constexpr Version kHttp2{2, 0};
inline constexpr Version kHttp3{3, 0};

// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0".
std::string_view version_text(Version v);

}  // namespace http
