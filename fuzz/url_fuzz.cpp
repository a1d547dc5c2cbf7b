// Fuzzes the URL parser: any text is parsed or refused without crashing, alone and against a
// base. What parses serialises to a text that parses to the same URL (the standard's
// idempotence), and the path setter keeps a special URL's path absolute.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

namespace fuzz {

namespace {

void check_round_trip(const url::Url& parsed) {
    const auto text = parsed.text();
    auto again = url::parse(text);
    if (!again || again->text() != text) std::abort();
}

}  // namespace

int url_one(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    if (auto parsed = url::parse(text); parsed && parsed->host) check_round_trip(*parsed);

    static const url::Url base = *url::parse("https://user:secret@example.com:8443/a/b/c?q=1#top");
    if (auto relative = url::parse(text, base); relative && relative->host) check_round_trip(*relative);

    url::Url with_path = base;
    url::set_path(with_path, text);
    if (with_path.path.empty() || with_path.path.front() != '/') std::abort();
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz::url_one(data, size); }
#endif
