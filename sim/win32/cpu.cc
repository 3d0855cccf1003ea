// CPUID over the machine's processor brand string.

#include <cstring>
#include <string>

#include "sim/machine/description.h"
#include "sim/machine/machine.h"
#include "sim/win32/win32.h"

// Zeroing all four registers first means any leaf not served here reads as zeros.
void __cpuid(int cpu_info[4], int function_id) {
  constexpr uint32_t kHighestExtended = 0x80000000u;
  constexpr uint32_t kBrandFirst = 0x80000002u;
  constexpr uint32_t kBrandLast = 0x80000004u;
  std::memset(cpu_info, 0, 4 * sizeof(int));
  const uint32_t leaf = static_cast<uint32_t>(function_id);
  if (leaf == kHighestExtended) {
    // Callers ask for the highest extended leaf first to learn that the brand leaves exist.
    cpu_info[0] = static_cast<int>(kBrandLast);
    return;
  }
  if (leaf < kBrandFirst || leaf > kBrandLast) return;
  char brand[48] = {};
  const std::string text = sim::current()->cpu_brand();
  std::memcpy(brand, text.data(), text.size() < sim::kMaxCpuBrand ? text.size() : sim::kMaxCpuBrand);
  // Each leaf yields 16 of the 48 bytes: 0x80000003 gives 16 * 1, so bytes 16 to 31.
  std::memcpy(cpu_info, brand + 16 * (leaf - kBrandFirst), 16);
}
