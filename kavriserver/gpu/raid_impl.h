#pragma once

// The CPU implementations of the parity arithmetic (raid_math.h), fastest usable one chosen
// at run time. Host code only: the kernels call raid_math.h directly.
//
// Every entry takes the whole stripe on one thread and returns what the raid_math.h entry
// points return: 0, or kErrInvalid with nothing written.

#include <span>
#include <string_view>

#include "kavriserver/gpu/raid_math.h"

namespace kavri::raid {

struct Impl {
  const char* name;
  bool (*supported)();  // this processor and OS run it
  int (*generate)(const Stripe& s);
  int (*update)(const Update& u);
  int (*recover)(const Stripe& s, uint64_t lost);
  int (*check)(const Stripe& s, CheckResult* result);
};

// Every implementation this build contains, slowest first: the byte reference, the 64-bit
// word path, then the vector variants of the target architecture. Unsupported ones are
// listed too; callers ask supported().
std::span<const Impl* const> all_impls();

// The last supported entry of all_impls(), decided once.
const Impl& best_impl();

// nullptr when the build has no such implementation.
const Impl* find_impl(std::string_view name);

}  // namespace kavri::raid
