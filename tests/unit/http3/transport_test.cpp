/*
 * Checks that validated HTTP/3 settings become transport parameters, and that settings out of
 * range give an error message instead.
 */
#include <gtest/gtest.h>

#include "http3/transport.h"

namespace {

TEST(Transport, MapsTheRecordAndKeepsTheFixedWindows) {
    struct Case {
        http3::Settings settings;
        std::optional<std::uint64_t> idle_ms;
    };
    http3::Settings defaults;
    http3::Settings no_idle;
    no_idle.max_idle_timeout = 0;
    // The highest idle timeout and bidirectional limit tried here, with the lowest unidirectional
    // limit, must still be accepted.
    http3::Settings longest;
    longest.max_idle_timeout = 86400;
    longest.max_concurrent_bidistream = 1024;
    longest.max_concurrent_unistream = 3;
    for (const Case& c : {Case{defaults, 10000}, Case{no_idle, std::nullopt}, Case{longest, 86400000}}) {
        auto t = http3::transport(c.settings);
        ASSERT_TRUE(t) << t.error().joined();
        EXPECT_EQ(t->max_streams_bidi, c.settings.max_concurrent_bidistream);
        EXPECT_EQ(t->max_streams_uni, c.settings.max_concurrent_unistream);
        // Seconds become milliseconds, 86400 to 86400000, and 0 means no idle timeout at all, not
        // one of zero length.
        EXPECT_EQ(t->idle_timeout_ms, c.idle_ms);
        EXPECT_EQ(t->stream_receive_window, 262144u);
        EXPECT_EQ(t->connection_receive_window, 8388608u);
        EXPECT_EQ(t->send_window, 8388608u);
        EXPECT_EQ(t->datagram_receive_buffer, 0u);
    }
}

TEST(Transport, RefusesWhatValidationRefuses) {
    http3::Settings both;
    // One second past seven days, 7 * 86400 = 604800. The idle timeout is too long as well, but
    // only the Alt-Svc message comes back.
    both.alt_svc_max_age = 604801;
    both.max_idle_timeout = 86401;
    auto t = http3::transport(both);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().joined(), "HTTP/3 Alt-Svc lifetime must be at most seven days");
    http3::Settings uni;
    uni.max_concurrent_unistream = 2;
    t = http3::transport(uni);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().joined(),
              "HTTP/3 requires at least three peer unidirectional streams (control and QPACK), maximum 1024");
}

}  // namespace
