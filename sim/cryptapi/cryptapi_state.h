#pragma once

// Internals of the CryptoAPI stand-in that tests read. Not for the product.

#include <cstddef>

namespace sim {

struct CryptObjects {
  size_t contexts = 0;
  size_t hashes = 0;
};

// Contexts and hash objects that exist now, process-wide: a caller that releases all it
// acquired leaves these where they were.
CryptObjects crypt_live_objects();

}  // namespace sim
