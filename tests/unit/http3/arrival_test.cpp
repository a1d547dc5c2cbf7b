/*
 * Follows a datagram through the decisions taken before a connection exists. sort_datagram
 * classifies it by its header and a table of connection IDs, admit_initial then judges an Initial
 * by its Retry token, and the stateless writers build the answers: version negotiation, Retry and
 * close. Tokens are minted by the code under test and then altered or presented under other
 * conditions. Time is a plain number passed in, so expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "http3/arrival.h"
#include "http3/clock.h"
#include "http3/retry_token.h"
#include "http3/stateless_packets.h"
#include "unit/http3/quic_packets.h"

namespace {

using namespace http3_test;
using http3::Admission;
using http3::Arrival;

// ngtcp2 timestamps count nanoseconds.
constexpr ngtcp2_tstamp kSecond = 1'000'000'000;

// The bytes go into the fixed array inside ngtcp2_cid, so the input may hold at most
// NGTCP2_MAX_CIDLEN (20) bytes.
ngtcp2_cid cid(const Bytes& bytes) {
    ngtcp2_cid out{};
    out.datalen = bytes.size();
    std::copy(bytes.begin(), bytes.end(), out.data);
    return out;
}

Bytes bytes_of(const ngtcp2_cid& c) { return Bytes(c.data, c.data + c.datalen); }

http3::Secret secret(std::uint8_t fill) {
    http3::Secret s;
    s.fill(fill);
    return s;
}

TEST(Arrival, SortsEachDatagramByItsHeader) {
    const Bytes known = id(http3::kCidLength, 1);
    const Bytes unknown = id(http3::kCidLength, 100);
    const Bytes client = id(8, 200);
    http3::CidTable<int> table;
    // Only `known` is in the table. The value 7 lets a hit be told from a pointer to something
    // else.
    table[http3::cid_key(known.data(), known.size())] = 7;

    struct Case {
        const char* name;
        Bytes datagram;
        bool accepting;
        Arrival arrival;
    };
    // The rows pair most kinds of datagram with `accepting` on and off: once shutdown has begun,
    // packets for a known connection still arrive, while a new Initial or an unknown version is
    // dropped instead of answered.
    const Case cases[] = {
        {"empty", {}, true, Arrival::drop},
        {"too short to decode", {0xc0, 0, 0}, true, Arrival::drop},
        {"an Initial for no connection", long_packet(kInitial, kQuicV1, unknown, client, {}, 1200), true,
         Arrival::new_connection},
        {"an Initial for no connection after shutdown began", long_packet(kInitial, kQuicV1, unknown, client, {}, 1200),
         false, Arrival::drop},
        {"a long header for a connection", long_packet(kHandshake, kQuicV1, known, client, {}, 100), true,
         Arrival::known},
        {"a long header for a connection after shutdown began",
         long_packet(kHandshake, kQuicV1, known, client, {}, 100), false, Arrival::known},
        {"a short header for a connection", short_packet(known, 60), false, Arrival::known},
        {"a short header for no connection (no stateless reset)", short_packet(unknown, 60), true, Arrival::drop},
        {"an unknown version", long_packet(kInitial, kUnknownVersion, unknown, client, {}, 1200), true,
         Arrival::negotiate_version},
        {"an unknown version after shutdown began", long_packet(kInitial, kUnknownVersion, unknown, client, {}, 1200),
         false, Arrival::drop},
    };
    for (const Case& c : cases) {
        // Both outputs start afresh for each row, so a result cannot be left over from the row
        // before.
        ngtcp2_version_cid vc{};
        const int* found = nullptr;
        EXPECT_EQ(http3::sort_datagram(c.datagram.data(), c.datagram.size(), c.accepting, table, vc, found), c.arrival)
            << c.name;
        if (c.arrival == Arrival::known) {
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_EQ(*found, 7) << c.name;
        }
        // These two outcomes go on to use the decoded IDs, as an answer is addressed to the
        // client's source ID. Dropped datagrams may leave `vc` unfilled, so it is not checked for
        // them.
        if (c.arrival == Arrival::negotiate_version || c.arrival == Arrival::new_connection) {
            EXPECT_EQ(Bytes(vc.dcid, vc.dcid + vc.dcidlen), unknown) << c.name;
            EXPECT_EQ(Bytes(vc.scid, vc.scid + vc.scidlen), client) << c.name;
        }
    }
}

TEST(Arrival, AdmitsAnInitialOnlyWithAValidRetryToken) {
    const auto key = secret(0x5a);
    const auto client_address = v4_address("127.0.0.1", 50000);
    const Bytes original = id(8, 1);        // the client's first destination ID
    const Bytes retry_scid = id(http3::kCidLength, 40);  // the Retry's source ID, its next destination
    const Bytes client = id(8, 200);
    const ngtcp2_tstamp minted_at = 1000 * kSecond;
    // The token is bound to the client's address and port, to the Retry's source ID, which the
    // client must use as its next destination, and to the minting time. It also carries the
    // original destination ID, which the server gets back on admission.
    const auto token = http3::mint_retry_token(key, kQuicV1, client_address, cid(retry_scid), cid(original), minted_at);
    ASSERT_TRUE(token);
    // The token sits in a larger buffer, so just its first `length` bytes are copied. That makes
    // back() the last byte of the token itself.
    const Bytes valid(token->bytes.begin(), token->bytes.begin() + static_cast<std::ptrdiff_t>(token->length));
    // The first byte tells the kind of token. The `other_kind` variant below depends on this.
    ASSERT_EQ(valid.front(), NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY);
    Bytes tampered = valid;
    // Flipping one bit at the end keeps the token's kind but breaks its authentication, so the
    // result is invalid_token. Changing the first byte instead makes it no Retry token at all, and
    // the client is sent a Retry as if it had none.
    tampered.back() ^= 0x01;
    Bytes other_kind = valid;
    other_kind.front() = NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR;

    struct Case {
        const char* name;
        Bytes datagram;
        http3::Address remote;
        ngtcp2_tstamp now;
        http3::Secret secret;
        Admission admission;
    };
    // 1200 bytes is the smallest datagram in which QUIC lets a client send an Initial. The row
    // with 1199 falls one byte short and is dropped, although its token is valid.
    const auto initial = [&](const Bytes& dcid, const Bytes& tok, std::size_t size = 1200) {
        return long_packet(kInitial, kQuicV1, dcid, client, tok, size);
    };
    // Nine seconds after minting the token must still hold, and the expired row uses eleven: 1009
    // s against 1011 s on this clock. A change of the token lifetime beyond that window needs both
    // numbers moved.
    const ngtcp2_tstamp soon = minted_at + 9 * kSecond;
    // The invalid_token rows each change exactly one thing about the first row: the time, port,
    // address, last token byte, secret or destination ID. This shows that each of them is verified
    // on its own.
    const Case cases[] = {
        {"the echoed token", initial(retry_scid, valid), client_address, soon, key, Admission::admit},
        {"no token", initial(original, {}), client_address, soon, key, Admission::retry},
        {"a token of another kind", initial(retry_scid, other_kind), client_address, soon, key, Admission::retry},
        {"an expired token", initial(retry_scid, valid), client_address, minted_at + 11 * kSecond, key,
         Admission::invalid_token},
        {"another port", initial(retry_scid, valid), v4_address("127.0.0.1", 50001), soon, key,
         Admission::invalid_token},
        {"another address", initial(retry_scid, valid), v4_address("127.0.0.2", 50000), soon, key,
         Admission::invalid_token},
        {"a tampered token", initial(retry_scid, tampered), client_address, soon, key, Admission::invalid_token},
        {"another endpoint's secret", initial(retry_scid, valid), client_address, soon, secret(0x5b),
         Admission::invalid_token},
        {"another destination ID", initial(id(http3::kCidLength, 41), valid), client_address, soon, key,
         Admission::invalid_token},
        {"a datagram below 1200 bytes", initial(retry_scid, valid, 1199), client_address, soon, key, Admission::drop},
        {"a Handshake packet", long_packet(kHandshake, kQuicV1, retry_scid, client, {}, 1200), client_address, soon,
         key, Admission::drop},
    };
    for (const Case& c : cases) {
        ngtcp2_pkt_hd hd{};
        ngtcp2_cid original_dcid{};
        EXPECT_EQ(
            http3::admit_initial(c.datagram.data(), c.datagram.size(), c.secret, c.remote, c.now, hd, original_dcid),
            c.admission)
            << c.name;
        // The ID returned must be the one the client chose first, not `retry_scid`, which is the
        // destination in this datagram's header.
        if (c.admission == Admission::admit) {
            EXPECT_EQ(bytes_of(original_dcid), original) << c.name;
        }
        // The header must be filled in even when the Initial is refused, because write_retry and
        // write_stateless_close build their packets from it.
        if (c.admission != Admission::drop) {
            EXPECT_EQ(bytes_of(hd.scid), client) << c.name;
            EXPECT_EQ(hd.version, kQuicV1) << c.name;
        }
    }
}

TEST(Arrival, ATokenNamesTheClientsFirstDestinationUntilItExpires) {
    const auto key = secret(1);
    const auto remote = v6_address("::1", 443);
    // 20 bytes is the longest ID QUIC version 1 allows, so the token has to carry one of full
    // length.
    const Bytes original = id(20, 9);
    const Bytes retry_scid = id(http3::kCidLength, 90);
    const auto token = http3::mint_retry_token(key, kQuicV1, remote, cid(retry_scid), cid(original), 5 * kSecond);
    ASSERT_TRUE(token);
    // Converted to nanoseconds to match the timestamps, and taken from the constant so that this
    // test follows a changed lifetime.
    const auto lifetime = static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(http3::kRetryTokenLifetime).count());
    // Only the time varies between calls, so a different result can come from expiry alone.
    const auto verify = [&](ngtcp2_tstamp now) {
        return http3::verify_retry_token(token->bytes.data(), token->length, key, kQuicV1, remote, cid(retry_scid),
                                         now);
    };
    const auto fresh = verify(5 * kSecond);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(bytes_of(*fresh), original);
    // The two checks lie one second either side of expiry. The outcome at the exact instant is
    // left open.
    EXPECT_TRUE(verify(5 * kSecond + lifetime - kSecond));
    EXPECT_FALSE(verify(5 * kSecond + lifetime + kSecond));
}

TEST(Arrival, StatelessAnswersGoBackToTheClientsIds) {
    const Bytes dcid = id(http3::kCidLength, 1);
    const Bytes client = id(8, 200);
    const Bytes retry_scid = id(http3::kCidLength, 60);
    const Bytes datagram = long_packet(kInitial, kQuicV1, dcid, client, {}, 1200);
    ngtcp2_pkt_hd hd{};
    // Fills `hd` from a supported Initial, as input for the Retry and the close. The version
    // negotiation needs `vc` instead, since it answers a version that cannot be parsed further.
    ASSERT_EQ(ngtcp2_accept(&hd, datagram.data(), datagram.size()), 0);
    ngtcp2_version_cid vc{};
    const Bytes unknown_version = long_packet(kInitial, kUnknownVersion, dcid, client, {}, 1200);
    // This error code is the expected outcome here: ngtcp2 reports an unsupported version this way
    // and still fills in the IDs.
    ASSERT_EQ(ngtcp2_pkt_decode_version_cid(&vc, unknown_version.data(), unknown_version.size(), http3::kCidLength),
              NGTCP2_ERR_VERSION_NEGOTIATION);
    const auto token =
        http3::mint_retry_token(secret(3), kQuicV1, v4_address("127.0.0.1", 1), cid(retry_scid), hd.dcid, 0);
    ASSERT_TRUE(token);

    struct Case {
        const char* name;
        // Number of bytes written to the packet's buffer. Zero would mean that nothing was
        // written, which the loop treats as fatal.
        std::size_t length;
        // Version 0 in a long header is what marks a version negotiation packet.
        std::uint32_t version;
        Bytes scid;
    };
    // Declared before `cases`, whose initialisers write the packets into these buffers.
    http3::PacketBuffer negotiation, retry, close;
    const Case cases[] = {
        {"version negotiation", http3::write_version_negotiation(negotiation, vc), 0, dcid},
        {"retry", http3::write_retry(retry, hd, cid(retry_scid), *token), kQuicV1, retry_scid},
        {"close", http3::write_stateless_close(close, hd, NGTCP2_INVALID_TOKEN), kQuicV1, dcid},
    };
    // Must stay in the same order as `cases`, since the loop pairs them by index.
    const http3::PacketBuffer* buffers[] = {&negotiation, &retry, &close};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ASSERT_GT(c.length, 0u) << c.name;
        const LongHeader h = read_long_header(buffers[i]->data(), c.length);
        EXPECT_TRUE(h.long_form) << c.name;
        EXPECT_EQ(h.version, c.version) << c.name;
        EXPECT_EQ(h.dcid, client) << c.name;
        // The negotiation and the close reply from the ID the client addressed. The Retry names a
        // new one, which the client has to use as its next destination.
        EXPECT_EQ(h.scid, c.scid) << c.name;
    }

    // Version negotiation offers version 1 and a reserved version.
    const LongHeader h = read_long_header(negotiation.data(), cases[0].length);
    std::vector<std::uint32_t> offered;
    // After the IDs comes a plain list of 4-byte versions in network byte order, so the bytes 00
    // 00 00 01 read as version 1. The bound leaves out an incomplete last entry.
    for (std::size_t at = h.rest; at + 4 <= cases[0].length; at += 4) {
        const std::uint8_t* v = negotiation.data() + at;
        offered.push_back((std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) |
                          v[3]);
    }
    EXPECT_EQ(offered, (std::vector<std::uint32_t>{NGTCP2_PROTO_VER_V1, 0x1a2a3a4a}));
    // The Retry carries the token, then its 16-byte integrity tag.
    const LongHeader r = read_long_header(retry.data(), cases[1].length);
    EXPECT_EQ(Bytes(retry.data() + r.rest, retry.data() + cases[1].length - 16),
              Bytes(token->bytes.begin(), token->bytes.begin() + static_cast<std::ptrdiff_t>(token->length)));
}

}  // namespace
