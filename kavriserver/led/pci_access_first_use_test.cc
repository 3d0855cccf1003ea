// A process of its own: nothing here may use libpci before the threads below do.

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "kavriserver/led/pci_access.h"
#include "sim/machine/scoped_machine.h"
#include "sim/pci/pci_config.h"

namespace kavri {
namespace {

// Even threads read the vendor id and odd ones search for the capability, so both entry points
// compete to be the first use.
TEST(PciAccessFirstUseTest, EightThreadsAtOnceMakeOneAccessObject) {
  sim::ScopedMachine m;
  const size_t slots = m->pci().slot_count();
  ASSERT_GT(slots, 0u);
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that their first libpci calls overlap
  // instead of running one after another.
  std::latch start(kThreads);
  std::vector<pci_access*> seen(kThreads, nullptr);
  std::vector<uint32_t> vendor(kThreads, 0);
  std::vector<int> cap_rc(kThreads, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const sim::PciAddress a = m->pci().slot_address(static_cast<size_t>(t) % slots);
      const PciBdf at = (PciBdf{a.domain} << 24) | (a.bus << 16) | (a.device << 8) | a.function;
      start.arrive_and_wait();
      if (t % 2 == 0) {
        vendor[t] = pci_config_read(at, 0, 2);
      } else {
        pci_cap cap{};
        cap_rc[t] = pci_find_pcie_cap(at, &cap);
        // An odd thread reads no vendor id; it stores the expected one so that the check after the
        // joins fits every thread.
        vendor[t] = 0x1B36;
      }
      // The access object is fetched with pci_lock held, as expect_released in pci_access_test.cc
      // also does.
      std::lock_guard<std::mutex> lock(pci_lock);
      seen[t] = pci_access_instance();
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(vendor[t], 0x1B36u);
    if (t % 2 == 1) {
      EXPECT_EQ(cap_rc[t], 0);
    }
    ASSERT_NE(seen[t], nullptr);
    EXPECT_EQ(seen[t], seen[0]);
  }
}

}  // namespace
}  // namespace kavri
