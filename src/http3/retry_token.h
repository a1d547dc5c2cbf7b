#pragma once
// Retry tokens: a client proves it receives at its address by echoing the token of a Retry.
// A token binds the client's address, the Retry's source ID (the client's next destination
// ID) and the client's first destination ID, is sealed with the endpoint's secret, and expires.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "http3/address.h"

namespace http3 {

inline constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);

// The endpoint's secret: Retry tokens and stateless reset tokens derive from it.
using Secret = std::array<std::uint8_t, 32>;

struct RetryToken {
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> bytes;
    std::size_t length = 0;
};

// Nothing when the token cannot be sealed.
std::optional<RetryToken> mint_retry_token(const Secret& secret, std::uint32_t version, const Address& remote,
                                           const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid,
                                           ngtcp2_tstamp now);

// The client's first destination ID from `token`, when it was minted with `secret` for this
// version, for `remote` and `dcid`, less than kRetryTokenLifetime before `now`.
std::optional<ngtcp2_cid> verify_retry_token(const std::uint8_t* token, std::size_t length, const Secret& secret,
                                             std::uint32_t version, const Address& remote, const ngtcp2_cid& dcid,
                                             ngtcp2_tstamp now);

}  // namespace http3
