/*
 * Fills the caller's buffer from GnuTLS's random generator.
 */
#include "http3/random.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace http3 {

void random_bytes(std::uint8_t* out, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

}  // namespace http3
