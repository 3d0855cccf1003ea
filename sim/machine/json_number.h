#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace sim {

// A description's unsigned number of at most `max`: false for anything else (a negative or
// fractional number, a text, a number above `max`).
inline bool json_uint(const nlohmann::json& j, uint64_t max, uint64_t* out) {
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) return false;
  const uint64_t v = j.get<uint64_t>();
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace sim
