#pragma once

// What the drives and the service need of the slot-LED manager. The manager itself
// implements this; until it is built the service runs without one and drives make no LED
// call (their slot stays -1).

#include <cstdint>
#include <string>

#include "kavriserver/common/kavriapi.pb.h"

namespace kavri {

// How a drive addresses its LED, built by the drive from its own fields.
struct PdLedInfo {
  int64_t slot_key = -1;       // the slot's LED key (packed PCI location); -1: no slot location
  uint64_t ctrl_location = 0;  // packed PCI location of the drive's own NVMe controller
  std::string dev_path;        // the drive's device path
  int32_t state = 0;           // kvapi::PhysicalDriveState
};

class LedControl {
 public:
  virtual ~LedControl() = default;
  // Applies an LED configuration. 0, or a negative code.
  virtual int set_config(const kvapi::LedConfig& config) = 0;
  // Whether an LED configuration is applied: one was applied at start-up or by set_config
  // since the last clear_config.
  virtual bool configured() const { return false; }
  // Forgets the applied LED configuration.
  virtual void clear_config() {}
  // Finds and records the indicator registers of LED key `key`; a negative `slot` keeps
  // the slot number already recorded.
  virtual void query_led_reg(uint64_t key, int slot) = 0;
  // 0 and the slot number of a registered key; -2 and all ones for any other key.
  virtual int get_slot_by_bdf(uint64_t key, uint32_t* slot) = 0;
  // Shows the pattern of the drive's state.
  virtual void set_pd_state_led(const PdLedInfo& info) = 0;
  // Shows LP_LOCATE.
  virtual void locate_pd(const PdLedInfo& info) = 0;
  virtual void set_pd_led_pattern(const PdLedInfo& info, kvapi::LedPattern pattern) = 0;
  // Returns the drive's LED to LP_NORMAL and forgets the drive.
  virtual void release_pd_led(const PdLedInfo& info) = 0;
};

}  // namespace kavri
