/*
 * Turns a drive's state or an explicit request into a pattern, remembers it per slot, device path
 * or controller location, and writes the slot's indicator registers or sends a drive state to the
 * management controller. set_config fills the tables and registers slots through query_led_reg,
 * which must have found a slot's registers before a pattern can reach it. Plain patterns are
 * written at once by set_led_state. Patterns with a step sequence are instead handed to the
 * lighter through lit_patterns_ and lit_regs_, and play_lighter_phase writes them one phase at a
 * time. The tables that both paths read are changed under mutex_ and lit_mutex_ together, so
 * holding either one is enough to read them.
 */
#include "kavriserver/led/led_manager.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/led/ipmi.h"
#include "kavriserver/led/pci_access.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/text_util.h"
#include "port/win32.h"

namespace kavri {

namespace {

constexpr int kMaxLeds = 32;
// Eight phases of 125 ms make a cycle of one second.
constexpr size_t kPhases = 8;
constexpr uint32_t kPhaseMs = 125;
constexpr uint32_t kPwrMask = 0x03;
constexpr uint32_t kAttnMask = 0xC0;

// Looks at the low 32 bits alone, so a slot_key of -1 cast to unsigned matches whatever stands
// above them. Location 0 is a real location here, not an absent one.
bool no_location(uint64_t key) { return (key & 0xFFFFFFFFu) == 0xFFFFFFFFu; }

std::string key_text(uint64_t key) { return pci_location_text(key); }

// The management controller's drive-state code of a pattern.
int drive_state_code(int pattern) {
  // Each listed code is 0x02, with one further bit for the patterns other than LP_NORMAL. A
  // pattern outside the list gives 0.
  switch (pattern) {
    case kvapi::LP_NORMAL: return 0x02;
    case kvapi::LP_FAILURE: return 0x22;
    case kvapi::LP_REBUILD: return 0x12;
    case kvapi::LP_LOCATE: return 0x0A;
    case kvapi::LP_HOTSPARE: return 0x06;
    default: return 0x00;
  }
}

// The phases of a special pattern: each step held for whole 125 ms phases, then repeated
// cyclically up to eight phases. Only eight are ever played, so no more are kept (a step
// of days would otherwise make millions). Empty when no step lasts a phase.
std::vector<LedPhase> expand_phases(const kvapi::LedPatternSteps& steps) {
  std::vector<LedPhase> phases;
  for (const auto& step : steps.pattern_steps()) {
    // The division drops the remainder: 300 ms gives two phases and 100 ms gives none. The size
    // test also ends a long step as soon as eight phases exist.
    for (uint32_t i = 0; i < step.ms() / kPhaseMs && phases.size() < kPhases; ++i) {
      phases.emplace_back(step.type(), step.stat());
    }
  }
  // The length is taken before the vector grows, so the copies come from the original steps. Three
  // phases A B C become A B C A B C A B, and the next cycle starts at A again. With n at 0 the
  // loop is skipped, which also avoids a modulo by zero.
  const size_t n = phases.size();
  for (size_t i = n; n > 0 && i < kPhases; ++i) phases.push_back(phases[i % n]);
  return phases;
}

// Hands out the pointer by reference so that instance() can fill it and release_instance() can
// empty it. It takes no lock itself.
std::shared_ptr<KavriLedManager>& singleton() {
  // The logger outlives the pointer: a manager released at exit still logs.
  spdlog::default_logger();
  static std::shared_ptr<KavriLedManager> manager;
  return manager;
}

// Without a shutdown-hook list nothing would release the manager before the process
// exits, when the machine its slots belong to may be gone: it is then held only by its
// users, and goes with the last of them.
std::weak_ptr<KavriLedManager>& unhooked_singleton() {
  static std::weak_ptr<KavriLedManager> manager;
  return manager;
}

constexpr int kMaxSpecialSteps = 64;

bool names_pattern(int32_t p) { return p >= kvapi::LP_NORMAL && p <= kvapi::LP_HOTSPARE; }
bool names_state(int32_t s) { return s >= kvapi::LS_OFF && s <= kvapi::LS_BLINK; }

// Whether the slots numbered from the offset, `count` of them, keep within int32.
bool slot_numbers_fit(const kvapi::LedConfig& c, int count, std::string* why) {
  // The sum is made in 64 bits so that it cannot wrap before the comparison. A count of 0 is
  // treated as 1, which still checks the offset itself. Offset 2147483647 fits one slot, but with
  // two slots the last would be 2147483648 and is refused.
  const int64_t last = int64_t{c.slot_id_offset()} + std::max(count, 1) - 1;
  if (last <= std::numeric_limits<int32_t>::max()) return true;
  *why = fmt::format("slot_id_offset {} numbers the last of {} slots {}, above {}", c.slot_id_offset(), count, last,
                     std::numeric_limits<int32_t>::max());
  return false;
}

}  // namespace

// An empty `why` means nothing has been found so far, and the later checks run only while it stays
// empty, so the caller gets the first problem. `reason` may be null and is left untouched when the
// configuration is acceptable. Nothing is applied here.
bool led_config_acceptable(const kvapi::LedConfig& c, std::string* reason) {
  std::string why;
  if (c.led_bdf_size() > kMaxLeds || c.led_domain_size() > kMaxLeds) {
    why = fmt::format("{} slot locations and {} domains given; at most {} slots", c.led_bdf_size(),
                      c.led_domain_size(), kMaxLeds);
  } else {
    slot_numbers_fit(c, c.led_bdf_size(), &why);
  }
  for (const auto& [p, pair] : c.pattern()) {
    if (why.empty() && !names_pattern(p)) why = fmt::format("pattern {} is not a pattern number 0-4", p);
  }
  // The keys are tested before the steps are counted, so an unknown pattern number is reported as
  // such whatever its steps.
  for (const auto& [p, steps] : c.special_pattern()) {
    if (!why.empty()) break;
    if (!names_pattern(p)) {
      why = fmt::format("special pattern {} is not a pattern number 0-4", p);
    } else if (steps.pattern_steps_size() > kMaxSpecialSteps) {
      why = fmt::format("special pattern {} has {} steps; at most {}", p, steps.pattern_steps_size(), kMaxSpecialSteps);
    }
  }
  for (const auto* table : {&c.pwr_state(), &c.attn_state()}) {
    for (const auto& [state, value] : *table) {
      if (why.empty() && !names_state(state)) why = fmt::format("indicator state {} is not a state number 0-2", state);
    }
  }
  if (why.empty()) return true;
  if (reason != nullptr) *reason = why;
  return false;
}

std::shared_ptr<KavriLedManager> KavriLedManager::instance() {
  // Held to the end of the function, so two first callers cannot each build a manager.
  SingletonLock lock;
  std::shared_ptr<KavriLedManager>& manager = singleton();
  if (manager) return manager;
  // A manager that was made without a hook list is shared for as long as some user still holds it.
  if (std::shared_ptr<KavriLedManager> alive = unhooked_singleton().lock()) return alive;
  auto made = std::make_shared<KavriLedManager>();
  // The result decides the ownership: with a hook registered the process keeps a strong reference
  // until the hook drops it, otherwise only a weak one is stored and the returned pointer keeps
  // the manager alive.
  if (add_shutdown_hook([] { KavriLedManager::release_instance(); })) {
    manager = made;
  } else {
    unhooked_singleton() = made;
  }
  return made;
}

// Runs as a shutdown hook, under the hook list's lock, which a getter may take while it holds
// the singleton mutex: the singleton mutex is not taken here, as for the other singletons.
void KavriLedManager::release_instance() { std::shared_ptr<KavriLedManager> dropped = std::move(singleton()); }

KavriLedManager::KavriLedManager(bool start_lighter) : start_lighter_(start_lighter) {
  // Each pair is power state, then attention state. LP_FAILURE, for example, is power off and
  // attention on, which the tables below turn into 3 and 0x40.
  default_pattern_ = {{kvapi::LP_NORMAL, {kvapi::LS_OFF, kvapi::LS_OFF}},
                      {kvapi::LP_FAILURE, {kvapi::LS_OFF, kvapi::LS_ON}},
                      {kvapi::LP_REBUILD, {kvapi::LS_ON, kvapi::LS_ON}},
                      {kvapi::LP_LOCATE, {kvapi::LS_ON, kvapi::LS_OFF}},
                      {kvapi::LP_HOTSPARE, {kvapi::LS_BLINK, kvapi::LS_OFF}}};
  // Slot Control indicator encodings (01b on, 10b blink, 11b off) in their bit positions.
  default_state_[kvapi::LT_PWR] = {{kvapi::LS_OFF, 3}, {kvapi::LS_ON, 1}, {kvapi::LS_BLINK, 2}};
  default_state_[kvapi::LT_ATTN] = {{kvapi::LS_OFF, 0xC0}, {kvapi::LS_ON, 0x40}, {kvapi::LS_BLINK, 0x80}};
  // The tables in force start as copies, so entries a configuration leaves out still have a value.
  // The built-in ones stay unchanged for the slots marked use_default.
  pattern_ = default_pattern_;
  pwr_state_ = default_state_[kvapi::LT_PWR];
  attn_state_ = default_state_[kvapi::LT_ATTN];
}

KavriLedManager::~KavriLedManager() {
  if (running_.load()) {
    // The flag is cleared before the event is set, so a woken lighter sees it and leaves its loop.
    // The event stays signalled until a wait consumes it, so a signal that comes just before the
    // wait is not lost.
    running_.store(false);
    SetEvent(lighter_wake_);
    lighter_.join();
  }
  // Closed after the join, because the lighter waits on this handle.
  if (lighter_wake_ != nullptr) CloseHandle(lighter_wake_);
  // Comes last, when no lighter can write over the normal pattern any more.
  set_all_led_pattern(kvapi::LP_NORMAL);
}

// Works in stages that each take their own locks, because query_led_reg and set_all_led_pattern
// lock mutex_ themselves and would deadlock if called with it held. Patterns can therefore be set
// by other threads between the stages.
int KavriLedManager::set_config(const kvapi::LedConfig& c) {
  const int count = std::min(c.led_bdf_size(), kMaxLeds);
  // Checked before the first change, so a refused configuration leaves the previous one whole.
  if (std::string why; !slot_numbers_fit(c, count, &why)) {
    spdlog::error("LED config refused: {}", why);
    return -22;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> lit_lock(lit_mutex_);
    led_count_ = count;
    auto_import_ = c.auto_import();
    vendor_ = c.vendor();
    // Kept as an atomic because the drive calls choose their route from it before they take
    // mutex_.
    via_controller_.store(vendor_ == "Dell Inc.");
    product_ = c.product();
    enabled_cmd_ = c.enabled_cmd();
    init_all_led_ = c.init_all_led();
    slot_id_offset_ = c.slot_id_offset();
    use_conf_addr_ = c.use_conf_addr();
    use_conf_pattern_ = c.use_conf_pattern();
    if (use_conf_addr_) {
      struct Table {
        const char* name;
        const google::protobuf::Map<int32_t, uint32_t>& from;
        StateTable& to;
        uint32_t mask;
      };
      for (const Table& t : {Table{"power", c.pwr_state(), pwr_state_, kPwrMask},
                             Table{"attention", c.attn_state(), attn_state_, kAttnMask}}) {
        // Walks the three known states rather than the map, so a missing one is noticed and keeps
        // its value, and unknown keys are ignored.
        for (int s = kvapi::LS_OFF; s <= kvapi::LS_BLINK; ++s) {
          const auto it = t.from.find(s);
          if (it == t.from.end()) {
            spdlog::warn("LED config has no {} indicator value for {}; keeping {:#x}", t.name, led_state_name(s),
                         t.to[s]);
            continue;
          }
          if ((it->second & ~t.mask) != 0) {
            spdlog::warn("LED config {} indicator value {:#x} for {} has bits outside {:#x}; only those are written",
                         t.name, it->second, led_state_name(s), t.mask);
          }
          // Stored whole, and masked by write_led_state on the way out: an attention value of 0x41
          // is written as 0x40.
          t.to[s] = it->second;
        }
      }
    }
  }

  for (int i = 0; i < count; ++i) {
    if (i >= c.led_domain_size()) {
      spdlog::warn("LED config entry {} (bdf {:#x}) has no domain; skipped", i, c.led_bdf(i));
      continue;
    }
    // The domain sits above the 24 bits of bus, device and function: domain 1 with bdf 0x030000
    // gives key 0x1030000. The slot number follows the entry's position, so a skipped entry leaves
    // a gap: with offset 10, entry 2 is slot 12 even if entry 1 had no domain.
    const uint64_t key = (static_cast<uint64_t>(c.led_domain(i)) << 24) | (c.led_bdf(i) & 0xFFFFFFu);
    // Within int32: slot_numbers_fit bounded the last slot number.
    query_led_reg(key, static_cast<int>(int64_t{i} + c.slot_id_offset()));
  }

  bool start_lighter = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> lit_lock(lit_mutex_);
    if (use_conf_pattern_) {
      for (int p = kvapi::LP_NORMAL; p <= kvapi::LP_HOTSPARE; ++p) {
        const auto it = c.pattern().find(p);
        if (it == c.pattern().end()) {
          spdlog::warn("LED config has no states for pattern {}; keeping the ones in force", led_pattern_name(p));
          continue;
        }
        // Replaces the pair in pattern_ only. Slots marked use_default go on using
        // default_pattern_.
        pattern_[p] = {it->second.pwr(), it->second.attn()};
      }
    }
    // A protobuf map has no fixed iteration order, so the copy gives the warnings below a stable
    // one.
    const std::map<int32_t, kvapi::LedPatternSteps> specials(c.special_pattern().begin(), c.special_pattern().end());
    for (const auto& [p, steps] : specials) {
      std::vector<LedPhase> phases = expand_phases(steps);
      // A sequence too short to play leaves the phases of an earlier configuration for that
      // pattern in place.
      if (phases.empty()) {
        spdlog::warn("LED special pattern {} has no step of {} ms or more; not used", led_pattern_name(p), kPhaseMs);
        continue;
      }
      special_[p] = std::move(phases);
    }
    for (const auto& [p, phases] : special_) {
      for (size_t i = 0; i < phases.size(); ++i) {
        spdlog::debug("{}-{}: {}->{}", led_pattern_name(p), i, led_type_name(phases[i].first),
                      led_state_name(phases[i].second));
      }
    }
    // Decided under the locks because it reads special_, while the thread is started after they
    // are released. The running_ test keeps a later configuration from starting a second lighter.
    start_lighter = start_lighter_ && !special_.empty() && !running_.load();
    if (!c.reset_pattern_before_set().empty()) {
      reset_pattern_ = led_pattern_from_name(c.reset_pattern_before_set());
      spdlog::debug("led: reset parttern with {} before set", log_safe(c.reset_pattern_before_set()));
    } else {
      reset_pattern_ = kvapi::LP_NONE;
    }
  }
  // One lighter for the manager's life, started by the first configuration that needs it.
  if (start_lighter) {
    // The event and the flag must be ready before the thread exists: it waits on the first and
    // would return at once if the second were still false. The event resets itself after releasing
    // one wait.
    lighter_wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    running_.store(true);
    lighter_ = std::thread([this] { lighter_thread(); });
  }

  configured_.store(true);
  spdlog::info("LED config set");

  // The text "null" counts as no command. A command that fails is logged but does not change the
  // result, since the tables are already in force.
  if (!c.enabled_cmd().empty() && c.enabled_cmd() != "null") {
    std::lock_guard<std::mutex> lock(mutex_);  // the controller's connection is not shared
    if (run_ipmitool_raw(c.enabled_cmd()) < 0) {
      spdlog::error("Failed to enable LED. Command: {}", log_safe(c.enabled_cmd()));
    } else {
      spdlog::info("LED config enabled");
    }
  }
  if (c.init_all_led()) set_all_led_pattern(kvapi::LP_NORMAL);
  return 0;
}

void KavriLedManager::clear_config() {
  // Only the flag changes: registered slots, tables, recorded patterns and a running lighter stay,
  // and patterns can still be set.
  configured_.store(false);
  spdlog::info("LED config cleared");
}

void KavriLedManager::query_led_reg(uint64_t key, int slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the entry before the registers are looked for, so a key whose lookup fails is still
  // registered with its slot number. Its `loaded` stays false and set_led_state then skips it.
  LedRegInfo& entry = led_regs_[key];
  if (slot >= 0) entry.slot = slot;
  pci_cap cap{};
  if (pci_find_pcie_cap(key, &cap) != 0) {
    spdlog::warn("Failed to query led reg of {}", key_text(key));
    return;
  }
  const uint32_t c = cap.addr;
  // Slot Control starts at + 0x18, so its low byte holds the attention bits 7:6 and the next byte
  // holds the power bits 9:8.
  entry.pwr_addr = c + 0x19;
  entry.attn_addr = c + 0x18;
  entry.pwr_mask = kPwrMask;
  entry.attn_mask = kAttnMask;
  entry.loaded = true;
  // In Slot Capabilities bit 3 reports an attention indicator and bit 4 a power indicator. Both
  // are required: a value of 0x08 in these bits is not enough.
  entry.supported = (pci_config_read(key, c + 0x14, 4) & 0x18) == 0x18;
  // The domain starts at bit 24 of the key, so bit 40 is bit 16 of the domain.
  if ((key >> 40) & 1) entry.use_default = true;
}

// A key registered without a number has slot -1, which also comes out as all ones. Only the return
// value tells it from an unknown key.
int KavriLedManager::get_slot_by_bdf(uint64_t key, uint32_t* slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = led_regs_.find(key);
  if (it == led_regs_.end()) {
    *slot = 0xFFFFFFFFu;
    return -2;
  }
  *slot = static_cast<uint32_t>(it->second.slot);
  return 0;
}

void KavriLedManager::set_pd_state_led(const PdLedInfo& info) {
  kvapi::LedPattern pattern = kvapi::LP_NORMAL;
  // States not listed here, and numbers outside the enum, show LP_NORMAL.
  switch (info.state) {
    case kvapi::PDS_FAILED:
    case kvapi::PDS_MISSING:
    case kvapi::PDS_UNCONFIGURED_BAD:
      pattern = kvapi::LP_FAILURE;
      break;
    case kvapi::PDS_REBUILD:
      pattern = kvapi::LP_REBUILD;
      break;
    case kvapi::PDS_HOTSPARE:
      pattern = kvapi::LP_HOTSPARE;
      break;
    default:
      break;
  }
  set_pd_led_pattern(info, pattern);
}

void KavriLedManager::locate_pd(const PdLedInfo& info) { set_pd_led_pattern(info, kvapi::LP_LOCATE); }

void KavriLedManager::set_pd_led_pattern(const PdLedInfo& info, kvapi::LedPattern pattern) {
  // The controller route wins even when the drive has a slot key. The device path is the last
  // resort for a drive without a slot location.
  if (via_controller_.load()) {
    set_bdf_led_pattern(info.ctrl_location, pattern);
  } else if (!no_location(static_cast<uint64_t>(info.slot_key))) {
    set_slot_led_pattern(static_cast<uint64_t>(info.slot_key), pattern);
  } else {
    set_path_led_pattern(info.dev_path, pattern);
  }
}

// Sets the normal pattern first and then erases the record. Without the erase, apply_led_pattern
// would go on driving a slot whose drive is gone. The lock is taken after the setter has returned,
// because the setter locks mutex_ itself.
void KavriLedManager::release_pd_led(const PdLedInfo& info) {
  if (via_controller_.load()) {
    set_bdf_led_pattern(info.ctrl_location, kvapi::LP_NORMAL);
    std::lock_guard<std::mutex> lock(mutex_);
    dev_patterns_.erase(info.ctrl_location);
  } else if (no_location(static_cast<uint64_t>(info.slot_key))) {
    set_path_led_pattern(info.dev_path, kvapi::LP_NORMAL);
    std::lock_guard<std::mutex> lock(mutex_);
    path_patterns_.erase(info.dev_path);
  } else {
    const auto key = static_cast<uint64_t>(info.slot_key);
    set_slot_led_pattern(key, kvapi::LP_NORMAL);
    // When LP_NORMAL has a step sequence of its own, the call above has put the slot on the
    // lighter's list, and this takes it off again.
    unset_special_pattern(key);
    std::lock_guard<std::mutex> lock(mutex_);
    slot_patterns_.erase(key);
  }
}

void KavriLedManager::set_slot_led_pattern(uint64_t key, int pattern) {
  if (no_location(key)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = led_regs_.find(key);
  if (it == led_regs_.end()) {
    spdlog::warn("BDF ({}) not found in map, skip update led state with {}", key_text(key), led_pattern_name(pattern));
    return;
  }
  if (!it->second.supported) {
    spdlog::warn("BDF ({}) led is not supported, skip update led state with {}", key_text(key),
                 led_pattern_name(pattern));
    return;
  }
  // Writes the reset pattern to this slot before the wanted one, so the indicators pass through it
  // on each change.
  if (reset_pattern_ != kvapi::LP_NONE) set_led_state(key, reset_pattern_);
  // Recorded before the call below, which takes its patterns from this map.
  slot_patterns_[key] = pattern;
  apply_led_pattern(0);
  const int32_t slot = it->second.slot;
  spdlog::info("Set slot {} LED ({}) to pattern {}", slot == -1 ? std::string("N/A") : std::to_string(slot),
               key_text(key), led_pattern_name(pattern));
}

// A path has no registers to write, so the pattern is only recorded. The call to apply_led_pattern
// still refreshes the recorded slots.
void KavriLedManager::set_path_led_pattern(const std::string& path, int pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_patterns_[path] = pattern;
  apply_led_pattern(0);
  spdlog::info("Set slot N/A LED ({}) to pattern {}", path, led_pattern_name(pattern));
}

void KavriLedManager::set_bdf_led_pattern(uint64_t location, int pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  dev_patterns_[location] = pattern;
  // Passing the location limits the controller traffic to this drive, unless the location is the
  // absent one, which sends all recorded drives.
  apply_led_pattern(location);
  spdlog::info("Set dev N/A LED ({}) to pattern {}", key_text(location), led_pattern_name(pattern));
}

void KavriLedManager::apply_led_pattern(uint64_t location) {
  // Sends bus, device and function as separate numbers: location 0x1050200 goes out as 5, 2 and 0,
  // without its domain.
  for (const auto& [at, pattern] : dev_patterns_) {
    if (no_location(location) || at == location) {
      ipmi_set_drive_state(static_cast<int>((at >> 16) & 0xFF), static_cast<int>((at >> 8) & 0xFF),
                           static_cast<int>(at & 0xFF), drive_state_code(pattern));
    }
  }
  // Rewrites all recorded slots, whichever one changed, so a single change also restores
  // indicators that were altered elsewhere.
  for (const auto& [key, pattern] : slot_patterns_) set_led_state(key, pattern);
}

void KavriLedManager::set_led_state(uint64_t key, int pattern) {
  const auto it = led_regs_.find(key);
  if (it == led_regs_.end()) {
    spdlog::warn("BDF ({}) not found in map, skip set led state with {}", key_text(key), led_pattern_name(pattern));
    return;
  }
  const LedRegInfo& entry = it->second;
  if (!entry.loaded) {
    spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}", key_text(key), led_pattern_name(pattern));
    return;
  }
  // Takes the slot off the lighter's list before a plain pattern is written. Otherwise the next
  // phase would write over it.
  unset_special_pattern(key);
  // A step sequence takes precedence over the pair of the same pattern, also for slots marked
  // use_default. Nothing is written here: the slot changes when the lighter plays its next phase.
  if (special_.count(pattern) != 0) {
    set_special_pattern(key, pattern, entry);
    return;
  }
  const PairTable& table = entry.use_default ? default_pattern_ : pattern_;
  const auto pair = table.find(pattern);
  // A pattern without a pair, such as LP_NONE, turns both indicators off.
  const std::pair<int, int> states = pair == table.end() ? std::pair<int, int>(kvapi::LS_OFF, kvapi::LS_OFF)
                                                         : pair->second;
  write_led_state(key, entry, states.first, states.second);
}

// Translates the two states to register values and writes one masked byte for each. With the
// built-in tables LP_LOCATE writes 1 at pwr_addr and 0xC0 at attn_addr. A state missing from its
// table gives the value 0.
void KavriLedManager::write_led_state(uint64_t key, const LedRegInfo& entry, int pwr, int attn) {
  spdlog::debug("Set ({}) LED state with {} {}", key_text(key), led_state_name(pwr), led_state_name(attn));
  const StateTable& pwr_values = entry.use_default ? default_state_.at(kvapi::LT_PWR) : pwr_state_;
  const StateTable& attn_values = entry.use_default ? default_state_.at(kvapi::LT_ATTN) : attn_state_;
  const auto pv = pwr_values.find(pwr);
  const auto av = attn_values.find(attn);
  const uint32_t pwr_value = pv == pwr_values.end() ? 0 : pv->second;
  const uint32_t attn_value = av == attn_values.end() ? 0 : av->second;
  // Only the indicator bits: the same bytes hold the slot's power control and its
  // hot-plug interrupt enables.
  pci_config_write(key, entry.pwr_addr, entry.pwr_mask, pwr_value & entry.pwr_mask, 1);
  pci_config_write(key, entry.attn_addr, entry.attn_mask, attn_value & entry.attn_mask, 1);
}

void KavriLedManager::set_special_pattern(uint64_t key, int pattern, const LedRegInfo& entry) {
  std::lock_guard<std::mutex> lock(lit_mutex_);
  spdlog::debug("Set ({}) LED {} special pettern.", key_text(key), led_pattern_name(pattern));
  lit_patterns_[key] = pattern;
  // The lighter gets its own copy of the registers, so it never needs mutex_ to look up led_regs_.
  // The copy is as old as the last time the pattern was set.
  lit_regs_[key] = entry;
}

void KavriLedManager::unset_special_pattern(uint64_t key) {
  std::lock_guard<std::mutex> lock(lit_mutex_);
  // For a slot that is not lit this lookup inserts a 0, which the erase below removes again, so
  // the call has no lasting effect.
  const int pattern = lit_patterns_[key];
  spdlog::debug("Unset ({}) LED {} special pettern.", key_text(key), led_pattern_name(pattern));
  lit_patterns_.erase(key);
  lit_regs_.erase(key);
}

// Leaves slot_patterns_ as it is, so the next apply_led_pattern brings the recorded patterns back.
void KavriLedManager::set_all_led_pattern(int pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, entry] : led_regs_) set_led_state(key, pattern);
}

void KavriLedManager::play_lighter_phase(int phase) {
  std::lock_guard<std::mutex> lock(lit_mutex_);
  for (const auto& [key, pattern] : lit_patterns_) {
    const auto phases = special_.find(pattern);
    const auto entry = lit_regs_.find(key);
    if (phases == special_.end() || phases->second.empty() || entry == lit_regs_.end()) continue;
    // All slots share one phase number, so slots with the same pattern blink in step.
    const LedPhase& step = phases->second[static_cast<size_t>(phase) % phases->second.size()];
    // A step drives one indicator and turns the other off. A power step of LS_ON therefore writes
    // both bytes, 1 for power and 0xC0 for attention with the built-in values.
    if (step.first == kvapi::LT_PWR) {
      write_led_state(key, entry->second, step.second, kvapi::LS_OFF);
    } else {
      write_led_state(key, entry->second, kvapi::LS_OFF, step.second);
    }
  }
}

void KavriLedManager::lighter_thread() {
  spdlog::info("LED lighter thread: started");
  int phase = 0;
  // Runs until the destructor clears the flag. The normal way on is the wait timing out, after
  // which the phase goes from 7 back to 0.
  while (running_.load()) {
    play_lighter_phase(phase);
    // On the machine clock; the destructor's signal ends it at once.
    WaitForSingleObject(lighter_wake_, kPhaseMs);
    phase = (phase + 1) % static_cast<int>(kPhases);
  }
}

// This and the getters below return copies made under the lock, so the caller can walk them while
// the manager goes on changing.
std::map<uint64_t, LedRegInfo> KavriLedManager::led_regs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return led_regs_;
}

std::map<int, std::vector<LedPhase>> KavriLedManager::special_phases() const {
  // Enough for reading special_, because its writers hold this lock as well as mutex_.
  std::lock_guard<std::mutex> lock(lit_mutex_);
  return special_;
}

std::map<uint64_t, int> KavriLedManager::lit_patterns() const {
  std::lock_guard<std::mutex> lock(lit_mutex_);
  return lit_patterns_;
}

std::map<uint64_t, int> KavriLedManager::slot_patterns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slot_patterns_;
}

std::map<std::string, int> KavriLedManager::path_patterns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_patterns_;
}

std::map<uint64_t, int> KavriLedManager::dev_patterns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dev_patterns_;
}

int KavriLedManager::reset_pattern() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reset_pattern_;
}

}  // namespace kavri
