// Compiles every entry point of raid_math.h as device code and lets the build device-link
// it. Nothing launches these kernels; a machine without a GPU still proves that the parity
// arithmetic and the drive-group layout stay within what device code allows.

#include "kavriserver/gpu/raid_layout.h"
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

namespace kavri::gpu {

__global__ void raid_layout_device_check(uint16_t mode, uint32_t n, uint64_t block_num, uint64_t b, uint64_t* out) {
  const MemberBlock at = place_block(mode, n, b);
  const MemberBlock copy = raid10_copy(n, block_num, b);
  out[0] = at.member + at.block + copy.member + copy.block + member_blocks(mode, n, block_num) +
           placed_blocks(mode, n, block_num) + static_cast<uint64_t>(member_role(mode, n, b, threadIdx.x % 32)) +
           q_member(n, b) + raid10_block_at(n, block_num, threadIdx.x % 32, b) + member_lba(b, 9) +
           (below_position(b, block_num) ? 1 : 0);
}

}  // namespace kavri::gpu
