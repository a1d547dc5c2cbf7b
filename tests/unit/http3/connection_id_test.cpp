#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "http3/connection_id.h"

namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

TEST(ConnectionId, KeysCompareTheIdAloneWhateverBufferItCameFrom) {
    // The ID sits in buffers with different bytes around it, as in different datagrams.
    std::array<std::uint8_t, 32> one{};
    std::array<std::uint8_t, 32> two{};
    two.fill(0xee);
    const auto id = bytes(18, 1);
    std::copy(id.begin(), id.end(), one.begin());
    std::copy(id.begin(), id.end(), two.begin());
    const http3::CidKey a = http3::cid_key(one.data(), id.size());
    const http3::CidKey b = http3::cid_key(two.data(), id.size());
    EXPECT_EQ(a, b);
    EXPECT_EQ(http3::CidHash()(a), http3::CidHash()(b));

    ngtcp2_cid cid{};
    cid.datalen = id.size();
    std::copy(id.begin(), id.end(), cid.data);
    EXPECT_EQ(http3::cid_key(cid), a);

    // A prefix is another ID.
    EXPECT_NE(http3::cid_key(one.data(), 17), a);
    EXPECT_NE(http3::cid_key(one.data(), 0), a);
    // Bytes beyond the longest ID QUIC allows are not part of the key.
    const auto longer = bytes(25, 1);
    auto other_tail = longer;
    other_tail[22] ^= 0xff;
    EXPECT_EQ(http3::cid_key(longer.data(), longer.size()).length, NGTCP2_MAX_CIDLEN);
    EXPECT_EQ(http3::cid_key(longer.data(), longer.size()), http3::cid_key(other_tail.data(), other_tail.size()));
}

TEST(ConnectionId, TheTableRoutesEveryIdOfAConnectionToIt) {
    http3::CidTable<std::shared_ptr<int>> table;
    const auto first = std::make_shared<int>(1);
    const auto second = std::make_shared<int>(2);
    const auto issued = bytes(18, 10);
    const auto client = bytes(8, 10);  // a prefix of the issued ID
    const auto other = bytes(18, 50);
    table[http3::cid_key(issued.data(), issued.size())] = first;
    table[http3::cid_key(client.data(), client.size())] = first;
    table[http3::cid_key(other.data(), other.size())] = second;

    const auto find = [&](const std::vector<std::uint8_t>& id) -> int {
        const std::vector<std::uint8_t> copy = id;  // looked up from another buffer
        auto it = table.find(http3::cid_key(copy.data(), copy.size()));
        return it == table.end() ? 0 : *it->second;
    };
    EXPECT_EQ(find(issued), 1);
    EXPECT_EQ(find(client), 1);
    EXPECT_EQ(find(other), 2);
    EXPECT_EQ(find(bytes(18, 11)), 0);

    // The handshake done, the client's first ID leaves; the issued one still routes.
    table.erase(http3::cid_key(client.data(), client.size()));
    EXPECT_EQ(find(client), 0);
    EXPECT_EQ(find(issued), 1);
}

}  // namespace
