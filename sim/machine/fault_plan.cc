#include "sim/machine/fault_plan.h"

#include <utility>
#include <vector>

namespace sim {

void FaultPlan::fail_nth(std::string function, uint64_t nth, uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{std::move(function), nth == 0 ? 1 : nth, error, std::nullopt, nullptr});
  count_rules_locked();
}

void FaultPlan::fail_always(std::string function, uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{std::move(function), 0, error, std::nullopt, nullptr});
  count_rules_locked();
}

void FaultPlan::limit_transfer(std::string function, uint64_t nth, uint32_t max_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{std::move(function), nth == 0 ? 1 : nth, 0, max_bytes, nullptr});
  count_rules_locked();
}

void FaultPlan::on_call(std::string function, uint64_t nth, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{std::move(function), nth == 0 ? 1 : nth, 0, std::nullopt, std::move(action)});
  count_rules_locked();
}

void FaultPlan::clear() {
  // Destroyed after the lock is released, so whatever the actions captured is let go outside the
  // mutex.
  std::list<Rule> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(rules_);
  count_rules_locked();
}

FaultPlan::Decision FaultPlan::check(std::string_view function) {
  Decision decision;
  // A rule added before this call (by this thread, or by one this call is ordered after) is
  // counted here.
  if (rule_count_.load(std::memory_order_acquire) == 0) return decision;
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end();) {
      if (it->function != function) {
        ++it;
        continue;
      }
      bool fires = it->remaining == 0;
      bool used_up = false;
      // For nth = 3, remaining goes from 3 to 2 to 1 and reaches 0 on the third matching call,
      // which fires the rule and removes it.
      if (!fires && --it->remaining == 0) fires = used_up = true;
      if (fires) {
        // When several rules fire on one call, the first error in the order of adding wins, but
        // the last byte limit does.
        if (it->error != 0 && decision.error == 0) decision.error = it->error;
        if (it->max_bytes) decision.max_bytes = it->max_bytes;
        // The action can be moved out because on_call() rules are always counted, so this one is
        // erased just below.
        if (it->action) actions.push_back(std::move(it->action));
      }
      it = used_up ? rules_.erase(it) : std::next(it);
    }
    count_rules_locked();
  }
  for (auto& action : actions) action();
  return decision;
}

}  // namespace sim
