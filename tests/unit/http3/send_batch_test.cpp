#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http3/send_batch.h"

namespace {

// One sendmsg as the batch asked for it: the datagrams' bytes, and the segment size.
struct Call {
    std::string bytes;
    std::size_t segment;
    bool operator==(const Call&) const = default;
};

// Datagram i is written as `size` copies of the letter 'a' + i, so a call shows which datagrams
// it carried and whether any was cut or overwritten.
std::string datagram(std::size_t i, std::size_t size) { return std::string(size, static_cast<char>('a' + i % 26)); }

struct Case {
    const char* name;
    std::size_t room;
    std::size_t path_size;
    std::vector<std::size_t> sizes;
    std::vector<Call> calls;
};

std::vector<Call> run(const Case& c) {
    std::vector<std::uint8_t> buffer(http3::kMaxBatchBytes);
    std::vector<Call> calls;
    const auto send = [&calls](const std::uint8_t* data, std::size_t length, std::size_t segment) {
        calls.push_back(Call{std::string(reinterpret_cast<const char*>(data), length), segment});
    };
    http3::SendBatch batch(buffer.data(), c.room, c.path_size, send);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        EXPECT_EQ(batch.room(), c.room);
        const std::string bytes = datagram(i, c.sizes[i]);
        std::copy(bytes.begin(), bytes.end(), batch.next());
        batch.add(c.sizes[i]);
    }
    batch.flush();
    return calls;
}

TEST(SendBatch, GathersRunsOfEqualDatagramsIntoOneCall) {
    const std::string a = datagram(0, 1200), b = datagram(1, 1200), c = datagram(2, 1200), d = datagram(3, 1200);
    const Case cases[] = {
        {"one datagram", 1452, 1200, {1200}, {{a, 1200}}},
        {"a run of equal datagrams", 1452, 1200, {1200, 1200, 1200}, {{a + b + c, 1200}}},
        {"a shorter datagram ends the run it joins",
         1452,
         1200,
         {1200, 1200, 500, 1200},
         {{a + b + datagram(2, 500), 1200}, {d, 1200}}},
        {"a longer datagram sends the run and starts the next at the front",
         1452,
         1200,
         {500, 1200, 1200},
         {{datagram(0, 500), 500}, {b + c, 1200}}},
        {"a probe beyond the path goes alone, the run around it stays intact",
         1452,
         1200,
         {1200, 1452, 1200},
         {{datagram(1, 1452), 0}, {a + c, 1200}}},
        {"nothing written, nothing sent", 1452, 1200, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c), c.calls) << c.name;
}

TEST(SendBatch, ACallCarriesAtMostWhatOneUdpPayloadAndTheSegmentLimitAllow) {
    // 65,507 / 1,500 = 43 datagrams of full room fit one payload; 1,000-byte rooms are held to
    // the segment limit of 64.
    for (const auto& [room, per_call] : {std::pair<std::size_t, std::size_t>{1500, 43}, {1000, 64}}) {
        Case c{"limit", room, room, std::vector<std::size_t>(per_call + 2, room), {}};
        const auto calls = run(c);
        ASSERT_EQ(calls.size(), 2u) << room;
        EXPECT_EQ(calls[0].bytes.size(), per_call * room) << room;
        EXPECT_EQ(calls[0].segment, room);
        EXPECT_EQ(calls[1].bytes, datagram(per_call, room) + datagram(per_call + 1, room)) << room;
    }
}

}  // namespace
