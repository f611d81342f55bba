#pragma once

// The fault seam: in test and fuzz builds (SCRIPT_SERVER_FAULTS), every host
// call on the way of a request asks here, just before it is made, whether
// it is to fail or come back short instead; a test arms a Schedule that
// answers. In every other build kBuilt is false, the questions are discarded
// at compile time, and none of this exists in the program.
//
// A schedule belongs to the thread that armed it: calls made on any other
// thread are never touched, so a test may arm one while other servers run.

#include <cstdint>
#include <type_traits>

namespace common::faults {

#ifdef SCRIPT_SERVER_FAULTS
inline constexpr bool kBuilt = true;
#else
inline constexpr bool kBuilt = false;
#endif

// The host calls that ask.
enum class Call : std::uint8_t {
  receive,    // reading a connection's socket
  send,       // sending bytes on it
  send_file,  // sending from a file on it
  watch,      // registering a socket with the loop's poller
  accept,     // taking a connection from the listener (or its completion)
  open,       // opening a file
  examine,    // the status query of an open file
  read,       // reading a file at an offset
  measure,    // positioning at a file's end for its size
  allocate,   // an allocation (in the test and fuzz programs)
};
inline constexpr int kCalls = 10;

// What an asking call does instead of its usual work.
struct Fault {
  enum class Kind : std::uint8_t {
    none,     // the call is made as usual
    fail,     // it fails with `error`, the host's code, without being made
    shorten,  // it does at most `amount` bytes (0: a read finds the end)
    resize,   // a status query reports the size changed by `amount`
  };
  Kind kind = Kind::none;
  int error = 0;
  std::int64_t amount = 0;

  bool fails() const { return kind == Kind::fail; }
  bool shortens() const { return kind == Kind::shorten; }
  // `size` cut down as a shortening says.
  template <class Size>
  Size shorten(Size size) const {
    if (kind != Kind::shorten || amount < 0) return size;
    const auto most = static_cast<std::uint64_t>(amount);
    return static_cast<std::uint64_t>(size) > most ? static_cast<Size>(most) : size;
  }
};

// The failures the tables name, and the host's code for each: the same
// fault on every host (faults_posix.cpp, faults_windows.cpp).
enum class Failure : std::uint8_t {
  reset,           // the peer reset the connection
  aborted,         // the connection was aborted here
  interrupted,     // a signal cut the call short (POSIX)
  broken_pipe,     // the peer is gone
  no_buffers,      // the host has no buffer space
  no_memory,       // the host has no memory
  io_error,        // the device failed
  too_many_files,  // the process has no descriptor or handle left
  access_denied,   // the file may not be opened
  unsupported,     // the call does not work on this object (sendfile on some files)
};
int host_code(Failure failure);
// Whether the host gives `call` that failure at all (no signal interrupts a
// Windows file call, say).
bool happens(Call call, Failure failure);

// One rule: occurrences `first`, `first`+1, ... (`times` of them) of `call`
// get `fault`. Occurrences are counted from arming, among the calls a rule
// may touch (see Schedule::target), or from the moment rule `after` gave its
// first fault. A fault of kind none changes nothing but counts as given: a
// mark from which another rule counts.
struct Rule {
  static constexpr std::uint32_t kEvery = 0xFFFFFFFFu;
  Call call = Call::receive;
  std::uint32_t first = 1;
  std::uint32_t times = 1;  // kEvery: every occurrence from `first` on
  Fault fault;
  int after = -1;  // the index of a rule of the same schedule
};

// Fault builds only.
class Schedule {
 public:
  static constexpr int kMaxRules = 16;

  // False when the schedule is full.
  bool add(const Rule& rule);
  // Only the calls of one connection, and those made outside every
  // connection's turn (accepting, taking a connection on), count and fail;
  // the others' pass untouched. 0, as at first: every call.
  void target(std::uintptr_t connection) { target_ = connection; }

  // Calls of each kind that were counted, and that got a fault.
  std::uint32_t counted(Call call) const { return counted_[index(call)]; }
  std::uint32_t faulted(Call call) const { return faulted_[index(call)]; }
  std::uint32_t faulted_total() const;
  // The rules, and how many faults each gave.
  int rule_count() const { return rule_count_; }
  const Rule& rule(int i) const { return rules_[i]; }
  std::uint32_t given(int i) const { return given_[i]; }

  // The answer for the next counted call of `call` in `scope`.
  Fault next(Call call, std::uintptr_t scope);

 private:
  static int index(Call call) { return static_cast<int>(call); }
  Rule rules_[kMaxRules];
  int rule_count_ = 0;
  std::uintptr_t target_ = 0;
  std::uint32_t counted_[kCalls] = {};
  std::uint32_t faulted_[kCalls] = {};
  std::uint32_t given_[kMaxRules] = {};
  std::uint32_t seen_[kMaxRules] = {};  // occurrences each rule has counted
};

// Arms a schedule on the calling thread for as long as it lives; one at a
// time in the process.
class Armed {
 public:
  explicit Armed(Schedule& schedule);
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// What the asking call is to do. Fault builds only; the callers ask inside
// `if constexpr (kBuilt)`.
Fault injected(Call call);
// Whether a schedule is armed on the calling thread.
bool armed_here();
// Blocks allocated and not yet freed by operator new, in the programs that
// link the seam's allocation (host_faults_new.cpp).
long long live_allocations();

void enter_scope(std::uintptr_t key, std::uintptr_t& saved);
void leave_scope(std::uintptr_t saved);

// The calls made while one lives belong to the connection of `handle` (its
// socket: a descriptor or a pointer). Nothing in other builds.
class Scope {
 public:
  template <class Handle>
  explicit Scope(Handle handle) {
    if constexpr (kBuilt) enter_scope(key(handle), saved_);
  }
  ~Scope() {
    if constexpr (kBuilt) leave_scope(saved_);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The key a Schedule targets for the connection of `handle`.
  template <class Handle>
  static std::uintptr_t key(Handle handle) {
    if constexpr (std::is_pointer_v<Handle>)
      return reinterpret_cast<std::uintptr_t>(handle);
    else
      return static_cast<std::uintptr_t>(handle) + 1;
  }

 private:
  [[maybe_unused]] std::uintptr_t saved_ = 0;
};

}  // namespace common::faults
