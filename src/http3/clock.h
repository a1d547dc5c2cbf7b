#pragma once
// The QUIC layer's clock: a steady timestamp in nanoseconds.

#include <ngtcp2/ngtcp2.h>

#include <chrono>

namespace http3 {

inline ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace http3
