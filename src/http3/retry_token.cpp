/*
 * Seals and opens Retry tokens through ngtcp2's crypto helpers. Nothing is stored between the two
 * calls, so the secret, version and remote address used for minting must be passed again unchanged
 * to verification. The Retry's source ID given to minting is what verification expects as `dcid`,
 * because the client sends its next Initial to that ID.
 */
#include "http3/retry_token.h"

namespace http3 {

std::optional<RetryToken> mint_retry_token(const Secret& secret, std::uint32_t version, const Address& remote,
                                           const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid,
                                           ngtcp2_tstamp now) {
    RetryToken token;
    const auto length =
        ngtcp2_crypto_generate_retry_token(token.bytes.data(), secret.data(), secret.size(), version, remote.sa(),
                                           remote.length, &retry_scid, &original_dcid, now);
    // A negative result means failure, so the sign is tested before the cast to an unsigned size.
    if (length < 0) return std::nullopt;
    token.length = static_cast<std::size_t>(length);
    return token;
}

std::optional<ngtcp2_cid> verify_retry_token(const std::uint8_t* token, std::size_t length, const Secret& secret,
                                             std::uint32_t version, const Address& remote, const ngtcp2_cid& dcid,
                                             ngtcp2_tstamp now) {
    ngtcp2_cid original_dcid;
    // ngtcp2 counts time in nanoseconds: 10 seconds become 10,000,000,000.
    const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count();
    if (ngtcp2_crypto_verify_retry_token(&original_dcid, token, length, secret.data(), secret.size(), version,
                                         remote.sa(), remote.length, &dcid, static_cast<ngtcp2_duration>(lifetime),
                                         now) != 0) {
        return std::nullopt;
    }
    return original_dcid;
}

}  // namespace http3
