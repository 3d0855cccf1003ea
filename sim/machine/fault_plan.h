#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// What a test wants to go wrong. Rules name a stand-in function by its Windows name
// ("CreateFileA", "WriteFile", "SetupDiEnumDeviceInfo", "CreateProcessA", "crt_system",
// ...) and count that function's calls from the moment the rule is added: nth = 1 is the
// next call. A rule that fires on a counted call is used up; fail_always() stays until
// clear().
//
// Every stand-in asks check() first thing, before it does anything else, so a failed
// call has no effect on the machine. Sleep cannot fail: it ignores errors but runs
// actions. GetLastError, SetLastError, the tick counts and the system and local time are
// outside the plan (and the journal).
//
// Thread-safe; actions run outside the plan's lock, on the thread that made the call.
class FaultPlan {
 public:
  struct Decision {
    uint32_t error = 0;                  // nonzero: fail the call with this Windows error
    std::optional<uint32_t> max_bytes;   // transfer at most this many bytes, successfully
  };

  // The nth call of `function` fails with `error`.
  void fail_nth(std::string function, uint64_t nth, uint32_t error);
  // Every call of `function` fails with `error`.
  void fail_always(std::string function, uint32_t error);
  // The nth call of a transfer (ReadFile, WriteFile) moves at most `max_bytes` bytes and
  // reports success: a short transfer.
  void limit_transfer(std::string function, uint64_t nth, uint32_t max_bytes);
  // Runs `action` when the nth call of `function` begins, before the call does anything:
  // to change the machine between two calls, or to end a forked writer at that point.
  void on_call(std::string function, uint64_t nth, std::function<void()> action);
  // Drops every rule.
  void clear();

  // For the stand-ins: counts this call and says what must happen to it.
  Decision check(std::string_view function);

 private:
  struct Rule {
    std::string function;
    uint64_t remaining;  // calls until the rule fires; 0 = every call
    uint32_t error;
    std::optional<uint32_t> max_bytes;
    std::function<void()> action;
  };
  // Called under mutex_ after every change of rules_.
  void count_rules_locked() { rule_count_.store(rules_.size(), std::memory_order_release); }

  std::mutex mutex_;
  std::list<Rule> rules_;  // guarded by mutex_
  // rules_.size(), read without the lock: most calls find no rule, and every stand-in call
  // checks (the hash calls of one key derivation number 600,000).
  std::atomic<size_t> rule_count_{0};
};

}  // namespace sim
