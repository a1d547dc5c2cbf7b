/*
 * Pins the default transform settings, the limits that validate() enforces and the way a vhost's
 * Overrides merge with a section's Settings. The two helpers build Settings that differ from the
 * defaults in one field, so a failing row points at that field. The Validate table checks limits
 * on Settings directly, and the last test shows that resolve() applies the same checks to the
 * merged result and returns the same messages. Messages are compared as exact text, so rewording
 * one in the model breaks these tests.
 */
#include "model/transform/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/numbered.h"

namespace {

using transform::Overrides;
using transform::Settings;

// The other fields keep their defaults, which validate, so the body limit is the one thing that
// can fail.
Settings with_bytes(std::uint64_t bytes) {
    Settings s;
    s.max_body_bytes = bytes;
    return s;
}

Settings with_extensions(std::vector<std::string> extensions) {
    Settings s;
    s.extensions = std::move(extensions);
    return s;
}

// One row of the Validate table. The error is the full expected text, and the null pointer marks
// settings that must pass.
struct ValidateCase {
    const char* label;
    Settings settings;
    const char* error;  // nullptr: valid
};

// Shared by the table and the resolve test, because a bad entry must give the same message through
// either route.
constexpr const char* kBadExtension = "transform extensions must be 1..16 ASCII letters or numbers without a dot";

TEST(TransformSettings, Defaults) {
    const Settings s;
    EXPECT_FALSE(s.enabled);
    EXPECT_TRUE(s.javascript);
    EXPECT_TRUE(s.css);
    EXPECT_FALSE(s.html);
    EXPECT_FALSE(s.svg);
    EXPECT_FALSE(s.json);
    // The comparison covers order as well as content, so reordering the default list fails here
    // too.
    EXPECT_EQ(s.extensions, (std::vector<std::string>{"js", "mjs", "cjs", "css", "html", "htm", "svg", "json"}));
    // 2097152 is 2 * 1024 * 1024, or 2 MiB, well inside the accepted 1 KiB..32 MiB.
    EXPECT_EQ(s.max_body_bytes, 2097152u);
    EXPECT_TRUE(s.validate());
}

TEST(TransformSettings, Validate) {
    // Limits are probed on both sides: 1024 and 33554432 (32 * 1024 * 1024) pass, while 1023 and
    // 33554433 fail. The rows with two faults pin which one is reported. For js, a.b, js the bad
    // entry comes first and wins; for js, Js, a.b the duplicate is met first, so entries are
    // judged in list order. Duplicates are found regardless of letter case.
    const std::vector<ValidateCase> cases = {
        {"smallest body limit", with_bytes(1024), nullptr},
        {"largest body limit", with_bytes(33554432), nullptr},
        {"body limit too small", with_bytes(1023), "transform.max_body_bytes must be 1 KiB..32 MiB"},
        {"body limit too large", with_bytes(33554433), "transform.max_body_bytes must be 1 KiB..32 MiB"},
        {"body limit zero", with_bytes(0), "transform.max_body_bytes must be 1 KiB..32 MiB"},
        {"64 extensions", with_extensions(support::numbered("e", 64)), nullptr},
        {"65 extensions", with_extensions(support::numbered("e", 65)), "at most 64 transform extensions"},
        {"no extensions", with_extensions({}), nullptr},
        {"16 characters", with_extensions({"abcdefghijklmnop"}), nullptr},
        {"17 characters", with_extensions({"abcdefghijklmnopq"}), kBadExtension},
        {"leading dot", with_extensions({".js"}), kBadExtension},
        {"empty", with_extensions({""}), kBadExtension},
        {"inner dot", with_extensions({"tar.gz"}), kBadExtension},
        {"hyphen", with_extensions({"a-b"}), kBadExtension},
        {"non-ASCII", with_extensions({"j\xc3\xa9"}), kBadExtension},
        {"case duplicate", with_extensions({"js", "JS"}), "duplicate transform extension"},
        {"xml is valid", with_extensions({"xml"}), nullptr},
        {"bad entry before a duplicate", with_extensions({"js", "a.b", "js"}), kBadExtension},
        {"duplicate before a bad entry", with_extensions({"js", "Js", "a.b"}), "duplicate transform extension"},
        {"body limit checked before count",
         [] {
             // Both the count of 65 and the limit of 1 byte are out of range, yet the body limit
             // message alone is expected. Swapping the two checks in validate() would break this
             // row.
             Settings s = with_extensions(support::numbered("e", 65));
             s.max_body_bytes = 1;
             return s;
         }(),
         "transform.max_body_bytes must be 1 KiB..32 MiB"},
    };
    for (const auto& c : cases) {
        const auto status = c.settings.validate();
        if (!c.error) {
            // The streamed operands are evaluated only when the expectation fails, so error() is
            // not called on a successful status.
            EXPECT_TRUE(status.has_value()) << c.label << ": " << status.error().joined();
        } else {
            // Has to be an ASSERT, since the next line reads error(), which exists only on a
            // failed status.
            ASSERT_FALSE(status.has_value()) << c.label;
            // Comparing the whole chain with a one-element list also proves that no context is
            // wrapped around the message.
            EXPECT_EQ(status.error().chain(), std::vector<std::string>{c.error}) << c.label;
        }
    }
}

TEST(TransformOverrides, Resolve) {
    Settings section;
    section.enabled = true;
    section.max_body_bytes = 4096;

    // A vhost that says nothing is never transformed.
    auto resolved = Overrides{}.resolve(section);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->enabled);
    EXPECT_EQ(resolved->extensions, section.extensions);

    // Only the switch is set, so everything else is inherited and the result equals the section.
    Overrides on;
    on.enabled = true;
    resolved = on.resolve(section);
    ASSERT_TRUE(resolved);
    Settings expected = section;
    EXPECT_EQ(*resolved, expected);

    // Default settings are disabled, and a vhost that asks for transformation cannot turn it on by
    // itself. The result is enabled only when section and vhost both say so.
    Settings off_section;
    resolved = on.resolve(off_section);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->enabled);

    // Shows the difference between unset and empty. The nullopt json inherits false from the
    // section, while the empty extension list is a real value and replaces the eight defaults. css
    // is not mentioned and stays true.
    Overrides switches;
    switches.enabled = true;
    switches.html = true;
    switches.javascript = false;
    switches.json = std::nullopt;
    switches.extensions = std::vector<std::string>{};
    resolved = switches.resolve(section);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->enabled);
    EXPECT_TRUE(resolved->html);
    EXPECT_FALSE(resolved->javascript);
    EXPECT_TRUE(resolved->css);
    EXPECT_FALSE(resolved->json);
    EXPECT_TRUE(resolved->extensions.empty());
    EXPECT_EQ(resolved->max_body_bytes, 4096u);
}

TEST(TransformOverrides, ResolveValidatesTheCombination) {
    // The enabled switch is left unset, so the merged settings would be disabled, and they are
    // still validated.
    Overrides too_many;
    too_many.extensions = support::numbered("e", 65);
    auto resolved = too_many.resolve(Settings{});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "at most 64 transform extensions");

    Overrides duplicate;
    duplicate.extensions = std::vector<std::string>{"js", "JS"};
    resolved = duplicate.resolve(Settings{});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "duplicate transform extension");

    Overrides dotted;
    dotted.extensions = std::vector<std::string>{"min.js"};
    resolved = dotted.resolve(Settings{});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), kBadExtension);

    // The section's body limit is the vhost's too, and it is checked again.
    resolved = Overrides{}.resolve(with_bytes(10));
    // The limit of 10 bytes is below the minimum of 1024, and the empty Overrides adds no fault of
    // its own.
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "transform.max_body_bytes must be 1 KiB..32 MiB");
}

}  // namespace
