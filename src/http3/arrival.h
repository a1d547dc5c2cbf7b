#pragma once
// What a worker does with a datagram that arrived on its socket, decided from its header alone:
// first where it goes (sort_datagram, for every datagram), then, for the start of a connection,
// whether the client has proven its address (admit_initial).

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

#include "http3/address.h"
#include "http3/connection_id.h"
#include "http3/packet_sizes.h"
#include "http3/retry_token.h"

namespace http3 {

enum class Arrival : std::uint8_t {
    drop,               // empty or undecodable; a short header or, once shutdown began, a long one
                        // addressed to no connection (no stateless reset is sent)
    negotiate_version,  // a long header of a version this endpoint does not speak, while accepting
    known,              // addressed to a connection of this worker
    new_connection,     // a long header addressed to no connection, while accepting
};

// Sorts one datagram; `vc` holds its IDs unless it is dropped, `found` the connection when known.
template <class Connection>
Arrival sort_datagram(const std::uint8_t* data, std::size_t length, bool accepting, const CidTable<Connection>& cids,
                      ngtcp2_version_cid& vc, const Connection*& found) {
    // The QUIC library asserts on an empty datagram: nothing to decode, dropped here.
    if (length == 0) return Arrival::drop;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) return accepting ? Arrival::negotiate_version : Arrival::drop;
    if (rv != 0) return Arrival::drop;
    if (auto it = cids.find(cid_key(vc.dcid, vc.dcidlen)); it != cids.end()) {
        found = &it->second;
        return Arrival::known;
    }
    if ((data[0] & 0x80) == 0) return Arrival::drop;
    if (!accepting) return Arrival::drop;
    return Arrival::new_connection;
}

enum class Admission : std::uint8_t {
    drop,           // not an Initial packet this endpoint takes (malformed, another type, or in
                    // a datagram shorter than kMinInitial)
    retry,          // no Retry token: answered with a Retry
    invalid_token,  // a Retry token not valid for this client: closed with INVALID_TOKEN
    admit,          // the client's address is proven
};

// Decides on the Initial packet that starts a connection. `hd` holds its header unless it is
// dropped; `original_dcid` the client's first destination ID when admitted.
Admission admit_initial(const std::uint8_t* data, std::size_t length, const Secret& secret, const Address& remote,
                        ngtcp2_tstamp now, ngtcp2_pkt_hd& hd, ngtcp2_cid& original_dcid);

}  // namespace http3
