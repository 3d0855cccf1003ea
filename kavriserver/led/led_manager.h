#pragma once

// KavriLedManager: shows each managed drive's state on the indicators of its drive slot.
//
// On ordinary servers a slot's power and attention indicators are the PCI Express slot
// indicators of the downstream port above it (Slot Control, through pci_access.h); on
// servers of the vendor "Dell Inc." they are set through the management controller
// (ipmi.h). A pattern is a pair of indicator states; a configuration may also define
// special patterns, sequences of indicator steps the lighter thread plays, one step each
// 125 ms on the machine clock over an eight-step cycle.
//
// Locks, in this order: mutex_ (pattern tables, registered slots, the configuration's
// tables), lit_mutex_ (what the lighter plays and the tables it reads), pci_lock. The
// lighter takes only lit_mutex_ and then pci_lock, for one phase at a time. set_config
// writes what the lighter reads under both, around those writes only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/led/led_control.h"

namespace kavri {

// What the manager knows about the indicators of one LED key.
struct LedRegInfo {
  int32_t slot = -1;
  bool loaded = false;        // the indicator registers were found
  uint32_t pwr_addr = 0;      // PCI Express capability + 0x19
  uint32_t attn_addr = 0;     // PCI Express capability + 0x18
  uint32_t pwr_mask = 0;      // 0x03 (Slot Control bits 9:8 in the byte at + 0x19)
  uint32_t attn_mask = 0;     // 0xC0 (Slot Control bits 7:6)
  bool use_default = false;   // built-in tables (bit 16 of the key's domain)
  bool supported = false;     // Slot Capabilities has both indicators
};

using LedPhase = std::pair<int, int>;  // kvapi::LedType, kvapi::LedState

// Whether a configuration a client sends can be applied and stored: at most 32 slots (led_bdf, led_domain),
// slot numbers slot_id_offset .. slot_id_offset + slots - 1 within int32, pattern and
// special-pattern keys that name a pattern (normal to hot spare), indicator-value keys that
// name a state, at most 64 steps per special pattern. False with the reason otherwise.
bool led_config_acceptable(const kvapi::LedConfig& config, std::string* reason);

class KavriLedManager : public LedControl {
 public:
  // The process's manager, made on the first call; its release is a shutdown hook. When
  // the process has no hook list (unit tests) it is not kept: it goes with its last user.
  static std::shared_ptr<KavriLedManager> instance();
  // The shutdown hook: drops the process's reference.
  static void release_instance();

  // Without `start_lighter` no lighter thread ever starts: tests play the phases
  // themselves (play_lighter_phase).
  explicit KavriLedManager(bool start_lighter = true);
  // Stops the lighter, then puts every registered slot back to the normal pattern.
  ~KavriLedManager() override;
  KavriLedManager(const KavriLedManager&) = delete;
  KavriLedManager& operator=(const KavriLedManager&) = delete;

  // Applies a configuration: its first 32 slots, numbered from slot_id_offset. 0; -22,
  // changing nothing, when a slot number would pass int32. What it does not mention keeps
  // its value.
  int set_config(const kvapi::LedConfig& config) override;
  // Marks the configuration as not set; no LED changes.
  void clear_config() override;
  bool configured() const override { return configured_.load(); }

  void query_led_reg(uint64_t key, int slot) override;
  int get_slot_by_bdf(uint64_t key, uint32_t* slot) override;
  void set_pd_state_led(const PdLedInfo& info) override;
  void locate_pd(const PdLedInfo& info) override;
  void set_pd_led_pattern(const PdLedInfo& info, kvapi::LedPattern pattern) override;
  void release_pd_led(const PdLedInfo& info) override;

  // One phase (0-7) of the lighter: writes every lit LED's step of that phase.
  void play_lighter_phase(int phase);
  bool lighter_running() const { return running_.load(); }

  // For tests.
  std::map<uint64_t, LedRegInfo> led_regs() const;
  std::map<int, std::vector<LedPhase>> special_phases() const;
  std::map<uint64_t, int> lit_patterns() const;
  std::map<uint64_t, int> slot_patterns() const;
  std::map<std::string, int> path_patterns() const;
  std::map<uint64_t, int> dev_patterns() const;
  int reset_pattern() const;

 private:
  using PairTable = std::map<int, std::pair<int, int>>;  // pattern -> (power state, attention state)
  using StateTable = std::map<int, uint32_t>;           // state -> register value

  void set_slot_led_pattern(uint64_t key, int pattern);
  void set_path_led_pattern(const std::string& path, int pattern);
  void set_bdf_led_pattern(uint64_t location, int pattern);
  void apply_led_pattern(uint64_t location);                   // mutex_ held
  void set_led_state(uint64_t key, int pattern);               // mutex_ held
  void write_led_state(uint64_t key, const LedRegInfo& entry, int pwr, int attn);  // mutex_ or lit_mutex_ held
  void set_special_pattern(uint64_t key, int pattern, const LedRegInfo& entry);
  void unset_special_pattern(uint64_t key);
  void set_all_led_pattern(int pattern);
  void lighter_thread();

  const bool start_lighter_;
  std::thread lighter_;
  std::atomic<bool> running_{false};
  void* lighter_wake_ = nullptr;  // event that ends the lighter's wait at once

  // The applied configuration.
  std::atomic<bool> configured_{false};
  std::atomic<bool> via_controller_{false};  // vendor "Dell Inc.": LEDs through the controller
  bool auto_import_ = false;                 // the rest of config_: mutex_
  std::string vendor_;
  std::string product_;
  std::string enabled_cmd_;
  bool init_all_led_ = false;
  uint32_t slot_id_offset_ = 0;
  bool use_conf_addr_ = false;
  bool use_conf_pattern_ = false;
  std::map<uint64_t, LedRegInfo> led_regs_;     // mutex_
  StateTable pwr_state_;                        // written under mutex_ and lit_mutex_
  StateTable attn_state_;                       // written under mutex_ and lit_mutex_
  PairTable pattern_;                           // mutex_
  std::map<int, std::vector<LedPhase>> special_;  // written under mutex_ and lit_mutex_
  int reset_pattern_ = kvapi::LP_NORMAL;        // mutex_

  mutable std::mutex mutex_;
  std::map<uint64_t, int> slot_patterns_;         // mutex_
  std::map<std::string, int> path_patterns_;      // mutex_
  std::map<uint64_t, int> dev_patterns_;          // mutex_
  mutable std::mutex lit_mutex_;
  std::map<uint64_t, int> lit_patterns_;          // lit_mutex_
  std::map<uint64_t, LedRegInfo> lit_regs_;       // lit_mutex_
  int led_count_ = 0;
  PairTable default_pattern_;                     // constant after construction
  std::map<int, StateTable> default_state_;       // by kvapi::LedType; constant after construction
};

}  // namespace kavri
