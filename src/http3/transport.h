#pragma once
// The QUIC transport configuration of an HTTP/3 listener, derived from its record.

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "model/http3/settings.h"

namespace http3 {

struct Transport {
    std::uint64_t max_streams_bidi = 100;  // the peer may have open at once
    std::uint64_t max_streams_uni = 100;
    std::optional<std::uint64_t> idle_timeout_ms;  // none: no local idle timeout
    std::uint64_t stream_receive_window = 262144;
    std::uint64_t connection_receive_window = 8388608;
    // Unacknowledged data buffered for sending, all streams of a connection together.
    std::uint64_t send_window = 8388608;
    // Unreliable datagrams are not advertised.
    std::uint64_t datagram_receive_buffer = 0;
};

// Validates the record (its message unchanged) and maps it.
base::Result<Transport> transport(const Settings& settings);

}  // namespace http3
