#include "acme/adapter_text.h"

// Symbols of adapter.S: the first byte of the program text and the byte after its last.
extern "C" const char zg_acme_adapter_begin[];
extern "C" const char zg_acme_adapter_end[];

namespace acme {

std::string_view adapter_text() {
    return {zg_acme_adapter_begin, static_cast<std::size_t>(zg_acme_adapter_end - zg_acme_adapter_begin)};
}

}  // namespace acme
