#pragma once

#include <cstdint>

namespace kavri {

// Kinds of unique id, kept in the id's low 6 bits.
inline constexpr int kUniqueIdPd = 0;
inline constexpr int kUniqueIdDg = 1;
inline constexpr int kUniqueIdVd = 2;

// A 64-bit id for a physical drive, drive group or virtual drive:
//   bits 63..22  milliseconds since 2021-01-01 00:00:00 local time
//   bits 21..14  zero
//   bits 13..6   the low 8 bits of one rand() draw
//   bits  5..0   tag & 0x3F
// Ids of one process carry strictly increasing millisecond fields, so no two are equal:
// a call in the millisecond of the previous id sleeps (on the machine's clock) until the
// next one. When the clock reads a time before 2021, or has stepped back behind the last
// id, the millisecond field continues from the last id plus one instead. Calls are
// serialised by a mutex of their own. Never fails.
uint64_t make_unique_id(int tag);

// A value drawn uniformly from [2^61, 2^62], both ends included, from a fresh
// Mersenne Twister seeded by the system's random device. Configuration UUID halves.
uint64_t random_u64();

// The machine's wall clock in 100 ns units since 1970-01-01 00:00:00 UTC.
int64_t system_time_100ns();

}  // namespace kavri
