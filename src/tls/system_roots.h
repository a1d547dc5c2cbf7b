#pragma once
// The system's trusted certificates (OpenSSL's default verify paths), read once per process and
// shared by every verifying client configuration: a configuration built later takes them from
// memory. The first use reads the certificate bundle (a few hundred certificates): serve start-up
// makes it on the blocking pool, so no worker ever waits for the file.

#include "base/error.h"

namespace tls {

// Reads the system's trusted certificates unless that happened already; answers the outcome of
// the one read ("cannot load the system's trusted certificates" with the library's reason). Blocks
// on the first call only.
base::Status load_system_roots();

}  // namespace tls
