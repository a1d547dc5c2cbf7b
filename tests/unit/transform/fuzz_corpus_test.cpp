// The seed corpora of the minifier fuzz targets (and what fuzzing added to them) replayed as
// regression cases: every input goes through the target's checks, which abort on a finding.
#include <gtest/gtest.h>

#include "replay.h"

namespace fuzz {
int minify_js_one(const std::uint8_t* bytes, std::size_t size);
int minify_css_one(const std::uint8_t* bytes, std::size_t size);
int minify_html_one(const std::uint8_t* bytes, std::size_t size);
int minify_svg_one(const std::uint8_t* bytes, std::size_t size);
int minify_json_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, JavaScript) { EXPECT_GT(fuzz::replay("minify_js", fuzz::minify_js_one), 0u); }
TEST(FuzzCorpus, Css) { EXPECT_GT(fuzz::replay("minify_css", fuzz::minify_css_one), 0u); }
TEST(FuzzCorpus, Html) { EXPECT_GT(fuzz::replay("minify_html", fuzz::minify_html_one), 0u); }
TEST(FuzzCorpus, Svg) { EXPECT_GT(fuzz::replay("minify_svg", fuzz::minify_svg_one), 0u); }
TEST(FuzzCorpus, Json) { EXPECT_GT(fuzz::replay("minify_json", fuzz::minify_json_one), 0u); }

}  // namespace
