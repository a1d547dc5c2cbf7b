#include <cstdio>

#include "base/error.h"

int main() {
    auto error = base::Error("a subcommand is required (or use --livelogs)");
    std::fputs(error.report().c_str(), stderr);
    return 1;
}
