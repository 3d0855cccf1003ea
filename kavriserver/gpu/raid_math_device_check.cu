// Compiles every entry point of raid_math.h as device code and lets the build device-link
// it. Nothing launches these kernels; a machine without a GPU still proves that the parity
// arithmetic stays within what device code allows.

#include "kavriserver/gpu/raid_math.h"

namespace kavri::raid {

__global__ void raid_math_device_check_ref(Stripe s, Update u, uint64_t lost, CheckResult* out,
                                           int* rc) {
  const Lanes lanes{threadIdx.x % 32, 32};
  int r = ref::generate(s, lanes);
  r |= ref::update(u, lanes);
  r |= ref::recover(s, lost, lanes);
  CheckAccum acc;
  r |= ref::check(s, &acc, lanes);
  out[threadIdx.x] = finish(merge(acc, CheckAccum{}), s.data_count);
  rc[threadIdx.x] = r;
}

__global__ void raid_math_device_check_word(Stripe s, Update u, uint64_t lost,
                                            CheckResult* out, int* rc) {
  const Lanes lanes{threadIdx.x % 32, 32};
  int r = word::generate(s, lanes);
  r |= word::update(u, lanes);
  r |= word::recover(s, lost, lanes);
  CheckAccum acc;
  r |= word::check(s, &acc, lanes);
  out[threadIdx.x] = finish(merge(acc, CheckAccum{}), s.data_count);
  rc[threadIdx.x] = r;
}

}  // namespace kavri::raid
