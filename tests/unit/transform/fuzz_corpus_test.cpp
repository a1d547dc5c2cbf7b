// The seed corpora of the minifier fuzz targets (and what fuzzing added to them) replayed as
// regression cases: every input goes through the target's checks, which abort on a finding.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fuzz {
int minify_js_one(const std::uint8_t* bytes, std::size_t size);
int minify_css_one(const std::uint8_t* bytes, std::size_t size);
int minify_html_one(const std::uint8_t* bytes, std::size_t size);
int minify_svg_one(const std::uint8_t* bytes, std::size_t size);
int minify_json_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

std::size_t replay(const char* corpus, int (*one)(const std::uint8_t*, std::size_t)) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ZG_FUZZ_CORPUS) / corpus)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    return count;
}

TEST(FuzzCorpus, JavaScript) { EXPECT_GT(replay("minify_js", fuzz::minify_js_one), 0u); }
TEST(FuzzCorpus, Css) { EXPECT_GT(replay("minify_css", fuzz::minify_css_one), 0u); }
TEST(FuzzCorpus, Html) { EXPECT_GT(replay("minify_html", fuzz::minify_html_one), 0u); }
TEST(FuzzCorpus, Svg) { EXPECT_GT(replay("minify_svg", fuzz::minify_svg_one), 0u); }
TEST(FuzzCorpus, Json) { EXPECT_GT(replay("minify_json", fuzz::minify_json_one), 0u); }

}  // namespace
