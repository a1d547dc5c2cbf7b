// zg-minify KIND [FILE]: runs one minifier on a file (or standard input) and writes the result
// to standard output; KIND is js, css, html, svg or json. A refused body prints the error and
// exits with status 1. A test tool: the differential tests compare its output with the input.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "transform/transformer.h"

namespace {

std::optional<transform::ContentKind> kind_of(std::string_view name) {
    if (name == "js") return transform::ContentKind::JavaScript;
    if (name == "css") return transform::ContentKind::Css;
    if (name == "html") return transform::ContentKind::Html;
    if (name == "svg") return transform::ContentKind::Svg;
    if (name == "json") return transform::ContentKind::Json;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const auto kind = argc >= 2 ? kind_of(argv[1]) : std::nullopt;
    if (!kind || argc > 3) {
        std::cerr << "usage: zg-minify js|css|html|svg|json [FILE]\n";
        return 2;
    }
    std::FILE* in = argc == 3 ? std::fopen(argv[2], "rb") : stdin;
    if (!in) {
        std::cerr << "zg-minify: cannot open " << argv[2] << "\n";
        return 2;
    }
    std::string body;
    // A file is read into a buffer of its size at once.
    struct stat info{};
    if (fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        body.reserve(static_cast<std::size_t>(info.st_size));
    }
    char block[1 << 16];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) body.append(block, n);
    if (in != stdin) std::fclose(in);
    const auto out = transform::transformer::of(*kind).transform(body);
    if (!out) {
        std::cerr << "zg-minify: " << out.error().joined() << "\n";
        return 1;
    }
    std::fwrite(out->data(), 1, out->size(), stdout);
    return 0;
}
