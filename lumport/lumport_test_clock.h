#pragma once

// For the lumport tests, whose machines run on virtual time: a call that waits for a bound on
// the machine clock (a deletion whose engine does not serve) runs on a thread of its own
// while the test moves the clock on, a second at a time, until the call returns. Nothing
// but the test moves the clock, so the bound passes however slowly the host runs.

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/storport/kernel.h"

namespace lumport_test {

template <typename F>
auto while_time_passes(sim::storport::Kernel& kernel, F call) -> decltype(call()) {
  std::atomic<bool> returned{false};
  decltype(call()) result{};
  std::thread caller([&] {
    result = call();
    returned.store(true);
  });
  while (!returned.load()) {
    kernel.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  caller.join();
  return result;
}

}  // namespace lumport_test
