/*
 * Screens a packet that would open a connection: header, type and size first, then whether it
 * carries a Retry token, and last whether that token verifies for this client.
 */
#include "http3/arrival.h"

#include <ngtcp2/ngtcp2_crypto.h>

namespace http3 {

Admission admit_initial(const std::uint8_t* data, std::size_t length, const Secret& secret, const Address& remote,
                        ngtcp2_tstamp now, ngtcp2_pkt_hd& hd, ngtcp2_cid& original_dcid) {
    if (ngtcp2_accept(&hd, data, length) != 0) return Admission::drop;
    if (hd.type != NGTCP2_PKT_INITIAL || length < kMinInitial) return Admission::drop;
    // Address validation: a client proves its address by echoing a Retry token.
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return Admission::retry;
    // A token of another kind does not get this far; it is answered with a Retry, as a missing one
    // is.
    auto verified = verify_retry_token(hd.token.base, hd.token.len, secret, hd.version, remote, hd.dcid, now);
    if (!verified) return Admission::invalid_token;
    original_dcid = *verified;
    return Admission::admit;
}

}  // namespace http3
