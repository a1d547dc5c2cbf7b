/*
 * Checks how the reason given for closing a tunnel is cleaned up, replaced by a default or
 * refused. Each table row holds an input and the text expected back, and one loop passes every row
 * through kill_reason(). White space at the ends, Unicode spaces included, is removed first; if
 * nothing is left the default is used. What remains may hold no control character and at most 256
 * bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "admin/kill_reason.h"

namespace {

TEST(KillReason, TrimsDefaultsAndRefusesByTheRules) {
    struct Case {
        const char* name;
        std::optional<std::string> given;
        std::optional<std::string> used;  // nullopt: refused with 422
    };
    const std::string two_byte = "\xc5\x82";  // U+0142, two bytes in UTF-8
    std::string two_byte_128;
    // The limit counts bytes, not characters: 128 of these make 256 bytes and pass, while one more
    // makes 258 and is refused.
    for (int i = 0; i < 128; ++i) two_byte_128 += two_byte;
    const std::vector<Case> cases = {
        {"absent or null", std::nullopt, "administrator request"},
        {"empty", "", "administrator request"},
        {"three spaces", "   ", "administrator request"},
        {"only line feeds and a no-break space", "\n\xc2\xa0\r\n", "administrator request"},
        {"spaces around", " done ", "done"},
        {"line feeds at both ends", "\nmaintenance window\n", "maintenance window"},
        {"Unicode spaces at both ends", "\xe3\x80\x80stuck\xe2\x80\x83", "stuck"},
        {"spaces inside", "two  words", "two  words"},
        {"256 ASCII bytes", std::string(256, 'r'), std::string(256, 'r')},
        {"256 bytes after the trim", "  " + std::string(256, 'r') + "\t", std::string(256, 'r')},
        {"128 two-byte characters", two_byte_128, two_byte_128},
        {"257 ASCII bytes", std::string(257, 'r'), std::nullopt},
        {"129 two-byte characters", two_byte_128 + two_byte, std::nullopt},
        {"line feed between words", "two\nwords", std::nullopt},
        {"tab between words", "two\twords", std::nullopt},
        {"carriage return inside", "a\rb", std::nullopt},
        {"delete",
         "a\x7f"
         "b",
         std::nullopt},
        {"C1 control U+0085 inside",
         "a\xc2\x85"
         "b",
         std::nullopt},
        {"C1 control U+009F inside",
         "a\xc2\x9f"
         "b",
         std::nullopt},
        {"NUL inside", std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = admin::kill_reason(c.given);
        // An empty expectation means a refusal, and every refusal gives the same status and
        // message whichever rule was broken.
        if (c.used) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, *c.used) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name << ": accepted as " << *got;
            EXPECT_EQ(got.error().status, 422) << c.name;
            EXPECT_EQ(got.error().message, "invalid tunnel close reason") << c.name;
        }
    }
}

}  // namespace
