// zg-config-reference write|check SOURCE_DIR: the configuration reference from the records'
// schemas. `write` brings docs/configuration.md and the `Config` schema of the API document
// (assets/docs/openapi.json) up to date; `check` changes nothing and fails when either is stale.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "reference.h"

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// The API document with its `Config` schema generated afresh.
bool api_document(const std::string& current, std::string& out) {
    boost::system::error_code ec;
    boost::json::value document = boost::json::parse(current, ec);
    if (ec || !document.is_object()) return false;
    auto* components = document.as_object().if_contains("components");
    if (components == nullptr || !components->is_object()) return false;
    auto* schemas = components->as_object().if_contains("schemas");
    if (schemas == nullptr || !schemas->is_object()) return false;
    schemas->as_object()["Config"] = reference::openapi_schema();
    out = reference::indented_json(document);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 3 ? argv[1] : "";
    if (mode != "write" && mode != "check") {
        std::fprintf(stderr, "usage: zg-config-reference write|check SOURCE_DIR\n");
        return 2;
    }
    const fs::path root = argv[2];
    const fs::path markdown_path = root / "docs" / "configuration.md";
    const fs::path api_path = root / "assets" / "docs" / "openapi.json";

    std::string api_current;
    std::string api_wanted;
    if (!read_file(api_path, api_current) || !api_document(api_current, api_wanted)) {
        std::fprintf(stderr, "zg-config-reference: cannot read the API document %s\n", api_path.c_str());
        return 1;
    }
    std::vector<std::string> problems;
    const std::string markdown_wanted = reference::markdown(problems);
    if (!problems.empty()) {
        for (const std::string& problem : problems) std::fprintf(stderr, "zg-config-reference: %s\n", problem.c_str());
        return 1;
    }
    std::string markdown_current;
    read_file(markdown_path, markdown_current);

    int status = 0;
    struct Output {
        const fs::path& path;
        const std::string& current;
        const std::string& wanted;
    };
    for (const Output& output :
         {Output{markdown_path, markdown_current, markdown_wanted}, Output{api_path, api_current, api_wanted}}) {
        const fs::path& path = output.path;
        if (output.current == output.wanted) continue;
        if (mode == "check") {
            std::fprintf(stderr, "%s is stale: run `zg-config-reference write SOURCE_DIR` (in the build's tools/)\n",
                         path.c_str());
            status = 1;
        } else if (!write_file(path, output.wanted)) {
            std::fprintf(stderr, "zg-config-reference: cannot write %s\n", path.c_str());
            status = 1;
        } else {
            std::printf("wrote %s\n", path.c_str());
        }
    }
    return status;
}
