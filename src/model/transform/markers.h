#pragma once
// Response extensions of the body transformation, read by the cache annotation.

namespace transform {

// The transformation rewrote this response's body.
struct Applied {};

// The cache answered with a body that was transformed when it was stored.
struct CachedTransformed {};

}  // namespace transform
