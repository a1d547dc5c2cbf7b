#pragma once
// The certbot adapter program (assets/acme/adapter.py), compiled into the executable and handed
// whole to the interpreter as its "-c" argument; it is never written to disk.

#include <string_view>

namespace acme {

std::string_view adapter_text();

}  // namespace acme
