// The fault seam's schedule (test and fuzz builds only).

#include "common/host_faults.h"

#include <atomic>
#include <thread>

namespace common::faults {
namespace {

// The armed schedule and its thread. Nothing else reads or writes the
// current scope than that thread.
std::atomic<Schedule*> g_armed{nullptr};
std::atomic<std::thread::id> g_owner{};
std::uintptr_t g_scope = 0;
// What leave_scope is given when enter_scope left the scope alone.
constexpr std::uintptr_t kNotEntered = ~std::uintptr_t{0};

Schedule* armed_schedule() {
  Schedule* s = g_armed.load(std::memory_order_acquire);
  if (s == nullptr || g_owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
    return nullptr;
  return s;
}

}  // namespace

bool Schedule::add(const Rule& rule) {
  if (rule_count_ == kMaxRules) return false;
  rules_[rule_count_++] = rule;
  return true;
}

std::uint32_t Schedule::faulted_total() const {
  std::uint32_t n = 0;
  for (std::uint32_t f : faulted_) n += f;
  return n;
}

Fault Schedule::next(Call call, std::uintptr_t scope) {
  if (target_ != 0 && scope != 0 && scope != target_) return {};
  ++counted_[index(call)];
  // Every rule of the call counts the occurrence; the first that matches
  // gives its fault.
  int match = -1;
  for (int i = 0; i < rule_count_; ++i) {
    const Rule& r = rules_[i];
    if (r.call != call) continue;
    if (r.after >= 0 && (r.after >= rule_count_ || given_[r.after] == 0)) continue;
    const std::uint64_t n = ++seen_[i];
    if (match >= 0 || n < r.first) continue;
    if (r.times != Rule::kEvery && n >= std::uint64_t{r.first} + r.times) continue;
    match = i;
  }
  if (match < 0) return {};
  ++given_[match];
  if (rules_[match].fault.kind == Fault::Kind::none) return {};
  ++faulted_[index(call)];
  return rules_[match].fault;
}

Armed::Armed(Schedule& schedule) {
  g_scope = 0;
  g_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  g_armed.store(&schedule, std::memory_order_release);
}

Armed::~Armed() {
  g_armed.store(nullptr, std::memory_order_release);
  g_scope = 0;
}

Fault injected(Call call) {
  Schedule* s = armed_schedule();
  return s == nullptr ? Fault{} : s->next(call, g_scope);
}

void enter_scope(std::uintptr_t key, std::uintptr_t& saved) {
  if (armed_schedule() == nullptr) {
    saved = kNotEntered;
    return;
  }
  saved = g_scope;
  g_scope = key;
}

void leave_scope(std::uintptr_t saved) {
  if (saved != kNotEntered && armed_schedule() != nullptr) g_scope = saved;
}

bool armed_here() {
  return armed_schedule() != nullptr;
}

}  // namespace common::faults
