// The server's contract with a host that fails under it. Each host call on
// a request's way (common/host_faults.h) is made to fail, come back short or
// report another size at a chosen point, and the table says what the client
// then gets on the wire and what the log says. The sweeps below fail every
// call at every point of a few requests' way and check what must hold
// whatever the point: no byte is wrong, a reply that cannot be finished ends
// with the connection, nothing leaks, only failed allocations are logged.

// The host's accept failure codes, and its socket headers before any other.
#include "accept_failure_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/host_faults.h"
#include "common/system_error.h"
#include "fuzz/invariants_connection.h"
#include "io/connection.h"
#include "io/event_loop.h"
#include "io/server.h"
#include "script/script_handler.h"
#include "serving/router.h"
#include "support/files.h"
#include "support/loopback_pair.h"
#include "support/test_client.h"

namespace {

namespace faults = common::faults;
namespace sock = test_support::sock;
using faults::Call;
using faults::Failure;
using faults::Fault;
using faults::Rule;

std::string lines(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + "\n";
  s.resize(size);
  return s;
}

// The script folder: a file read whole at once, one sent from the file, an
// empty one (its size is measured), and the probe that shows a connection
// still works.
const std::string kSmall = lines(1000);
const std::string kBig = lines(300000);
const std::string kProbe = "probe\n";
const std::map<std::string, std::string> kFiles = {{"/scripts/small.txt", kSmall},
                                                   {"/scripts/big.txt", kBig},
                                                   {"/scripts/empty.txt", ""},
                                                   {"/scripts/probe.txt", kProbe}};

std::string get(std::string_view target, std::string_view more = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(more) + "\r\n";
}

Rule rule(Call call, Fault fault, std::uint32_t first = 1, std::uint32_t times = 1) {
  Rule r;
  r.call = call;
  r.first = first;
  r.times = times;
  r.fault = fault;
  return r;
}
Fault fail(Failure f) {
  return Fault{Fault::Kind::fail, faults::host_code(f), 0};
}
Fault shorten(std::int64_t n) {
  return Fault{Fault::Kind::shorten, 0, n};
}
Fault resize(std::int64_t n) {
  return Fault{Fault::Kind::resize, 0, n};
}

// One reply as a client reads it: by its Content-Length (every reply of
// this server to these requests has one).
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::int64_t length = -1;
  bool complete = false;
};

// `head_request`: the first reply answers a HEAD (the probe that follows
// never does).
std::vector<Reply> replies(std::string_view got, bool head_request = false) {
  std::vector<Reply> out;
  for (; !got.empty(); head_request = false) {
    Reply r;
    const std::size_t end = got.find("\r\n\r\n");
    r.head = got.substr(0, end == std::string_view::npos ? got.size() : end + 4);
    if (got.size() >= 12) r.status = std::atoi(std::string(got.substr(9, 3)).c_str());
    if (end == std::string_view::npos) {
      out.push_back(r);
      break;
    }
    got.remove_prefix(end + 4);
    const std::size_t at = r.head.find("\r\nContent-Length: ");
    if (at != std::string::npos) r.length = std::atoll(r.head.c_str() + at + 18);
    const std::size_t want = head_request || r.length < 0 ? 0 : static_cast<std::size_t>(r.length);
    r.body = got.substr(0, want);
    r.complete = r.body.size() == want;
    got.remove_prefix(r.body.size());
    out.push_back(r);
  }
  return out;
}

// One client on loopback; reads without waiting.
struct Client {
  test_support::LoopbackPair pair;
  std::string got;
  bool ended = false;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (pair.client != sock::kNoSocket) sock::close_socket(pair.client);
  }
  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const long n = sock::send_some(pair.client, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Whether the connection has ended or `n` replies have come whole; the
  // first answers a HEAD when `head_first`.
  bool answered(std::size_t n, bool head_first = false) const {
    if (ended) return true;
    const std::vector<Reply> got_replies = replies(got, head_first);
    return static_cast<std::size_t>(std::count_if(got_replies.begin(), got_replies.end(),
                                                  [](const Reply& r) { return r.complete; })) >= n;
  }
  // Whether anything (bytes, or the end) came.
  bool read() {
    bool any = false;
    while (!ended && sock::wait_readable(pair.client, std::chrono::milliseconds(0))) {
      char buf[65536];
      const long n = sock::receive_some(pair.client, buf, sizeof buf);
      if (n > 0)
        got.append(buf, static_cast<std::size_t>(n));
      else
        ended = true;
      any = true;
    }
    return any;
  }
};

// The whole server on an event loop that the test drives on its own thread,
// with a schedule of faults armed while it runs.
class FailingHost {
 public:
  FailingHost() {
    std::filesystem::create_directory(folder_ / "scripts");
    // One modification time for every run, so that runs can be compared.
    for (const auto& [target, content] : kFiles)
      folder_.put(target.substr(1), content, timespec{1700000000, 0});
    routes_.register_route("/scripts/", script::ScriptHandler(folder_ / "scripts"));
    config_.handler = [this](http::ResponseWriter& w, http::Request& req, http::LoopContext& ctx) {
      routes_.route_request(w, req, ctx);
    };
    log.reserve(16);
    config_.log = [this](std::string_view line) { log.emplace_back(line); };
    config_.linger = std::chrono::milliseconds(0);
    loop_ = std::make_unique<http::EventLoop>(config_);
  }
  ~FailingHost() { loop_.reset(); }
  FailingHost(const FailingHost&) = delete;
  FailingHost& operator=(const FailingHost&) = delete;

  // A client taken on by the loop; the faults are for its connection when
  // `targeted`.
  std::unique_ptr<Client> connect(bool targeted = true) {
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(test_support::make_loopback_pair(c->pair));
    if (targeted) schedule.target(faults::Scope::key(c->pair.server));
    const faults::Armed armed(schedule);
    loop_->start_connection({c->pair.server, c->pair.peer});
    return c;
  }

  // Runs the loop and reads until `done` holds and then nothing moves for a
  // few passes; a server that hangs is given ten seconds. (A host whose
  // sockets complete on their own time, as under Wine, may take several
  // passes to show what a send did.)
  template <class Done>
  void settle(const std::vector<Client*>& clients, Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int quiet = 0; quiet < 3 && std::chrono::steady_clock::now() < limit;) {
      int work = 0;
      {
        const faults::Armed armed(schedule);
        work = loop_->run_pass(1);
      }
      bool got = false;
      for (Client* c : clients) got = c->read() || got;
      quiet = work == 0 && !got && done() ? quiet + 1 : 0;
    }
  }

  // Sends one request and, when its reply is complete and the connection
  // stays, the probe: what a client of the server sees.
  void exchange(Client& c, std::string_view request) {
    const bool head = request.starts_with("HEAD");
    c.send(request);
    settle({&c}, [&] { return c.answered(1, head); });
    if (c.ended) return;
    c.send(get("/scripts/probe.txt"));
    settle({&c}, [&] { return c.answered(2, head); });
  }

  bool has_connections() const { return loop_->has_connections(); }

  faults::Schedule schedule;
  std::vector<std::string> log;

 private:
  test_support::TempFolder folder_;
  http::RouteTable routes_;
  http::ServingConfig config_;
  std::unique_ptr<http::EventLoop> loop_;
};

std::string text_of(const std::vector<std::string>& log) {
  std::string out;
  for (const std::string& line : log) out += "\n  " + line.substr(0, line.find('\n'));
  return out;
}

// ---------------------------------------------------------------------------
// The contract: what each fault at its point leads to.

enum class Wire {
  as_usual,     // the reply it gets without faults; the connection stays
  refused,      // the 500 error reply with the step's text; the connection stays
  nothing,      // no reply at all; the connection closes
  cut,          // the head and fewer body bytes than it states, all right; it closes
  then_closed,  // the whole reply, then the connection closes
  shorter,      // the file as far as the size reported, with that length; it stays
};

struct Row {
  const char* what;  // the fault and its point
  std::vector<Rule> rules;
  const char* target;
  Wire wire;
  const char* text = "";  // of a refusal
  bool logged = false;    // one panic line for the connection
};

constexpr const char* kCannotOpen = "无法打开文件";
constexpr const char* kCannotExamine = "无法获取文件信息";
constexpr const char* kCannotSeek = "seeker can't seek";

std::vector<Row> contract() {
  using F = Failure;
  const auto every_socket_failure = {F::reset, F::broken_pipe, F::no_buffers, F::no_memory,
                                     F::io_error};
  std::vector<Row> rows = {
      {"reading the request: reset",
       {rule(Call::receive, fail(F::reset))},
       "/scripts/small.txt",
       Wire::nothing},
      {"reading the request: aborted",
       {rule(Call::receive, fail(F::aborted))},
       "/scripts/small.txt",
       Wire::nothing},
      {"reading the request: interrupted",
       {rule(Call::receive, fail(F::interrupted))},
       "/scripts/small.txt",
       Wire::as_usual},
      {"reading the request: one byte at a time",
       {rule(Call::receive, shorten(1), 1, 40)},
       "/scripts/small.txt",
       Wire::as_usual},
      {"sending bytes: interrupted",
       {rule(Call::send, fail(F::interrupted))},
       "/scripts/small.txt",
       Wire::as_usual},
      {"sending bytes: 100 at a time",
       {rule(Call::send, shorten(100), 1, 40)},
       "/scripts/small.txt",
       Wire::as_usual},
      {"sending from the file: interrupted",
       {rule(Call::send_file, fail(F::interrupted))},
       "/scripts/big.txt",
       Wire::as_usual},
      {"sending from the file: 5000 bytes at a time",
       {rule(Call::send_file, shorten(5000), 1, 14)},
       "/scripts/big.txt",
       Wire::as_usual},
      {"sending from the file: not on this file",
       {rule(Call::send_file, fail(F::unsupported))},
       "/scripts/big.txt",
       Wire::as_usual},
      // A file that has ended stays ended, however often it is asked.
      {"sending from the file: it ended early",
       {rule(Call::send_file, shorten(0), 1, Rule::kEvery)},
       "/scripts/big.txt",
       Wire::cut},
      {"watching the socket while the request is awaited",
       {rule(Call::watch, fail(F::no_memory))},
       "/scripts/small.txt",
       Wire::nothing},
      {"opening: too many open files",
       {rule(Call::open, fail(F::too_many_files))},
       "/scripts/small.txt",
       Wire::refused,
       kCannotOpen},
      {"opening: access refused",
       {rule(Call::open, fail(F::access_denied))},
       "/scripts/small.txt",
       Wire::refused,
       kCannotOpen},
      {"opening: out of memory",
       {rule(Call::open, fail(F::no_memory))},
       "/scripts/small.txt",
       Wire::refused,
       kCannotOpen},
      {"opening: interrupted",
       {rule(Call::open, fail(F::interrupted))},
       "/scripts/small.txt",
       Wire::as_usual},
      {"examining: I/O error",
       {rule(Call::examine, fail(F::io_error))},
       "/scripts/small.txt",
       Wire::refused,
       kCannotExamine},
      {"examining: out of memory",
       {rule(Call::examine, fail(F::no_memory))},
       "/scripts/big.txt",
       Wire::refused,
       kCannotExamine},
      {"examined, then the small file shrank",
       {rule(Call::examine, resize(100))},
       "/scripts/small.txt",
       Wire::cut},
      {"examined, then the large file shrank",
       {rule(Call::examine, resize(100))},
       "/scripts/big.txt",
       Wire::cut},
      {"examined, then the small file grew",
       {rule(Call::examine, resize(-100))},
       "/scripts/small.txt",
       Wire::shorter},
      {"examined, then the large file grew",
       {rule(Call::examine, resize(-100))},
       "/scripts/big.txt",
       Wire::shorter},
      {"reading the file: I/O error",
       {rule(Call::read, fail(F::io_error))},
       "/scripts/small.txt",
       Wire::cut},
      {"reading the file: it ended early",
       {rule(Call::read, shorten(0))},
       "/scripts/small.txt",
       Wire::cut},
      {"reading the file: interrupted",
       {rule(Call::read, fail(F::interrupted))},
       "/scripts/small.txt",
       Wire::as_usual},
      {"reading the file: 10 bytes at a time",
       {rule(Call::read, shorten(10), 1, 14)},
       "/scripts/small.txt",
       Wire::as_usual},
      {"measuring a file of unknown size",
       {rule(Call::measure, fail(F::io_error))},
       "/scripts/empty.txt",
       Wire::refused,
       kCannotSeek},
      {"allocating the connection",
       {rule(Call::allocate, fail(F::no_memory))},
       "/scripts/small.txt",
       Wire::nothing,
       "",
       true},
  };
  for (Failure f : every_socket_failure) {
    rows.push_back({"sending bytes: a failure",
                    {rule(Call::send, fail(f))},
                    "/scripts/small.txt",
                    Wire::nothing});
    // After the head and the file's first bytes have gone: a host may hold
    // the head back to send it with them (the sweep fails the first send).
    rows.push_back({"sending from the file, after 5000 bytes: a failure",
                    {rule(Call::send_file, shorten(5000)), rule(Call::send_file, fail(f), 2)},
                    "/scripts/big.txt",
                    Wire::cut});
  }
  return rows;
}

void expect_wire(const Row& row, const Client& c) {
  const std::string& file = kFiles.at(row.target);
  const std::vector<Reply> got = replies(c.got);
  const auto probed = [&](std::size_t at) {
    ASSERT_EQ(got.size(), at + 1) << c.got.substr(0, 400);
    EXPECT_EQ(got[at].body, kProbe)
        << fuzz::printable(c.got.substr(c.got.size() - std::min<std::size_t>(c.got.size(), 400)));
    EXPECT_FALSE(c.ended) << "the connection should stay";
  };
  switch (row.wire) {
    case Wire::as_usual:
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].status, 200);
      EXPECT_EQ(got[0].body, file);
      probed(1);
      return;
    case Wire::refused:
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].status, 500);
      EXPECT_EQ(got[0].body, std::string(row.text) + "\n");
      probed(1);
      return;
    case Wire::nothing:
      EXPECT_EQ(c.got, "");
      EXPECT_TRUE(c.ended);
      return;
    case Wire::cut:
      ASSERT_EQ(got.size(), 1u) << c.got.substr(0, 400);
      EXPECT_EQ(got[0].status, 200);
      EXPECT_FALSE(got[0].complete);
      EXPECT_EQ(got[0].body, file.substr(0, got[0].body.size()));
      EXPECT_TRUE(c.ended);
      return;
    case Wire::then_closed:
      ASSERT_EQ(got.size(), 1u) << c.got.substr(0, 400);
      EXPECT_EQ(got[0].body, file);
      EXPECT_TRUE(c.ended);
      return;
    case Wire::shorter:
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].status, 200);
      EXPECT_EQ(got[0].length, static_cast<std::int64_t>(file.size()) - 100);
      EXPECT_EQ(got[0].body, file.substr(0, file.size() - 100));
      probed(1);
      return;
  }
}

// Whether the host gives every fault of the row.
bool possible(const Row& row) {
  for (const Rule& r : row.rules) {
    for (Failure f : {Failure::interrupted, Failure::unsupported})
      if (r.fault.fails() && r.fault.error == faults::host_code(f) && !faults::happens(r.call, f))
        return false;
  }
  return true;
}

TEST(FailingHost, EachFaultAtItsPointLeadsToItsOutcome) {
  for (const Row& row : contract()) {
    if (!possible(row)) continue;
    SCOPED_TRACE(std::string(row.what) + " (" + row.target + ")");
    FailingHost host;
    for (const Rule& r : row.rules) host.schedule.add(r);
    const std::unique_ptr<Client> c = host.connect();
    host.exchange(*c, get(row.target));
    EXPECT_GT(host.schedule.faulted_total(), 0u) << "the fault was never given";
    expect_wire(row, *c);
    if (row.logged) {
      ASSERT_EQ(host.log.size(), 1u) << text_of(host.log);
      EXPECT_TRUE(host.log[0].starts_with("http: panic serving " +
                                          http::address_text(c->pair.peer) + ": std::bad_alloc\n"))
          << host.log[0];
    } else {
      EXPECT_EQ(host.log.size(), 0u) << text_of(host.log);
    }
  }
}

// Two clients ask for the same small file in one pass of the loop, and
// the read for the first fails: the second still gets the whole file.
TEST(FailingHost, AFaultOfOneConnectionTouchesNoOther) {
  FailingHost host;
  host.schedule.add(rule(Call::read, fail(Failure::io_error)));
  const std::unique_ptr<Client> failing = host.connect(true);
  const std::unique_ptr<Client> other = host.connect(false);
  failing->send(get("/scripts/small.txt"));
  other->send(get("/scripts/small.txt"));
  host.settle({failing.get(), other.get()},
              [&] { return failing->answered(1) && other->answered(1); });
  EXPECT_EQ(host.schedule.faulted(Call::read), 1u);
  const std::vector<Reply> cut = replies(failing->got);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_FALSE(cut[0].complete);
  EXPECT_TRUE(failing->ended);
  const std::vector<Reply> whole = replies(other->got);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].body, kSmall);
  EXPECT_FALSE(other->ended);
}

// ---------------------------------------------------------------------------
// Every call failing at every point of a request's way.

// The requests whose way is swept: a file read whole, one sent from the
// file, one range of it, several ranges (a multipart body made as it goes),
// a file of unknown size, a missing file, a HEAD, a refused POST whose body
// is read and dropped, and two requests sent together.
const std::vector<std::string> kSweptRequests = {
    get("/scripts/small.txt"),
    get("/scripts/big.txt"),
    get("/scripts/big.txt", "Range: bytes=1000-250000\r\n"),
    get("/scripts/big.txt", "Range: bytes=0-99,50000-50099,-20000\r\n"),
    get("/scripts/empty.txt"),
    get("/scripts/missing.txt"),
    "HEAD /scripts/small.txt HTTP/1.1\r\nHost: h\r\n\r\n",
    "POST /scripts/small.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
    get("/scripts/small.txt") + get("/scripts/big.txt", "Range: bytes=0-9,-9\r\n"),
};

// For each call, one fault of each kind: a failure, and (where the call has
// them) an interruption and a call that does less at a time. Which failure
// it is changes nothing in what follows; the table above shows each.
std::vector<Fault> swept_faults(Call call) {
  std::vector<Fault> out;
  switch (call) {
    case Call::receive:
      out = {fail(Failure::reset), shorten(1)};
      break;
    case Call::send:
      out = {fail(Failure::broken_pipe), shorten(7)};
      break;
    case Call::send_file:
      out = {fail(Failure::io_error), shorten(3000), shorten(0)};
      break;
    case Call::read:
      out = {fail(Failure::io_error), shorten(7), shorten(0)};
      break;
    case Call::open:
      out = {fail(Failure::too_many_files)};
      break;
    default:
      return {fail(Failure::no_memory)};
  }
  if (faults::happens(call, Failure::interrupted)) out.push_back(fail(Failure::interrupted));
  return out;
}

// Whether the fault must leave the wire as it is without faults.
bool leaves_wire_alone(Call call, const Fault& f) {
  if (f.fails()) return f.error == faults::host_code(Failure::interrupted);
  return f.amount > 0 || call == Call::receive || call == Call::send;
}

// The text of the error reply a failing step gives, if it gives one.
std::string refusal_of(Call call) {
  switch (call) {
    case Call::open:
      return std::string(kCannotOpen) + "\n";
    case Call::examine:
      return std::string(kCannotExamine) + "\n";
    case Call::measure:
      return std::string(kCannotSeek) + "\n";
    default:
      return "";
  }
}

struct Swept {
  std::string got;  // without what changes from run to run
  bool ended = false;
  std::vector<std::string> log;
  std::uint32_t counted = 0;  // calls of the swept kind
  std::uint32_t given = 0;    // faults
  bool connections_left = false;
};

Swept sweep_run(const std::string& request, std::optional<Rule> r, Call counted) {
  FailingHost host;
  if (r) host.schedule.add(*r);
  const std::unique_ptr<Client> c = host.connect();
  host.exchange(*c, request);
  // The client goes; the server must let go of the connection.
  sock::close_socket(c->pair.client);
  c->pair.client = sock::kNoSocket;
  host.settle({}, [&] { return !host.has_connections(); });
  Swept out;
  out.connections_left = host.has_connections();
  out.got = fuzz::without_run_details(c->got);
  out.ended = c->ended;
  out.log = host.log;
  out.counted = host.schedule.counted(counted);
  out.given = host.schedule.faulted_total();
  return out;
}

// What must hold, wherever the fault came: compared with the run without
// it, every reply is the same or the failing step's error reply, and a
// reply that differs otherwise is cut short with the connection.
std::string sweep_problem(const Swept& plain, const Swept& faulted, Call call, const Fault& f,
                          bool head_request) {
  if (faulted.connections_left) return "the server kept the connection after the client closed";
  if (faulted.given == 0) {
    if (faulted.got != plain.got || !faulted.log.empty()) return "no fault, yet another outcome";
    return "";
  }
  if (call == Call::allocate) {
    if (faulted.log.size() != 1 || !faulted.log[0].starts_with("http: panic serving ") ||
        faulted.log[0].find(": std::bad_alloc\n") == std::string::npos)
      return "a failed allocation logs one line; the log:" + text_of(faulted.log);
  } else if (!faulted.log.empty()) {
    return "logged:" + text_of(faulted.log);
  }
  if (leaves_wire_alone(call, f)) {
    if (faulted.got != plain.got || faulted.ended != plain.ended)
      return "the fault changed the wire: " + faulted.got.substr(0, 300);
    return "";
  }
  const std::vector<Reply> want = replies(plain.got, head_request);
  const std::vector<Reply> got = replies(faulted.got, head_request);
  const std::string refusal = refusal_of(call);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool same = i < want.size() && got[i].head == want[i].head && got[i].body == want[i].body;
    if (same) continue;
    const bool bodiless = head_request && i == 0;
    if (!refusal.empty() && got[i].complete && got[i].status == 500 &&
        got[i].body == (bodiless ? "" : refusal))
      continue;
    // Cut short: the last reply, its bytes those of the reply it should be.
    if (i + 1 != got.size() || i >= want.size() || !faulted.ended)
      return "reply " + std::to_string(i + 1) + " is wrong: " + got[i].head.substr(0, 200);
    const std::string& whole = got[i].head == want[i].head ? want[i].body : want[i].head;
    const std::string& part = got[i].head == want[i].head ? got[i].body : got[i].head;
    if (got[i].complete || whole.compare(0, part.size(), part) != 0)
      return "reply " + std::to_string(i + 1) +
             " is not cut short cleanly: " + got[i].head.substr(0, 200);
  }
  if (got.size() < want.size() && !faulted.ended)
    return "replies missing on a connection that stays";
  return "";
}

TEST(FailingHost, EveryCallFailsAtEveryPointOfTheWay) {
  const Call calls[] = {Call::receive, Call::send, Call::send_file, Call::watch,   Call::open,
                        Call::examine, Call::read, Call::measure,   Call::allocate};
  for (const std::string& request : kSweptRequests) {
    const bool head_request = request.starts_with("HEAD");
    for (Call call : calls) {
      const Swept plain = sweep_run(request, std::nullopt, call);
      ASSERT_EQ(plain.log.size(), 0u) << text_of(plain.log);
      // One point past the last: a fault that never comes changes nothing.
      for (std::uint32_t point = 1; point <= plain.counted + 1; ++point) {
        for (const Fault& f : swept_faults(call)) {
          // A repeated interruption or shortening, as a host gives them.
          const bool repeated = !f.fails() || f.error == faults::host_code(Failure::interrupted);
          // Everything the run allocated is given back once its loop has gone.
          const long long before = faults::live_allocations();
          std::string problem;
          {
            const Swept faulted = sweep_run(request, rule(call, f, point, repeated ? 3 : 1), call);
            problem = sweep_problem(plain, faulted, call, f, head_request);
          }
          if (problem.empty() && faults::live_allocations() != before)
            problem = std::to_string(faults::live_allocations() - before) + " allocations held";
          EXPECT_EQ(problem, "") << request.substr(0, request.find('\r')) << ": call "
                                 << static_cast<int>(call) << " at " << point << " of "
                                 << plain.counted << ", fault kind " << static_cast<int>(f.kind)
                                 << " " << f.error << "/" << f.amount;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Accepting, on the real accept loop: a failed accept with every code the
// listener tells apart, and what comes of it.

struct Served {
  std::string failure;  // what serving returned, if it ended by itself
  std::vector<std::string> log;
  bool next_served = false;  // a client that came after the fault got its reply
  std::string address;       // the listener's
  std::uint32_t given = 0;   // faults
};

Served serve_with(const std::vector<Rule>& rules, int clients_before = 1) {
  Served out;
  http::ListenResult r = http::open_loopback_listener();
  EXPECT_TRUE(r.listener) << r.error;
  if (!r.listener) return out;
  http::Listener listener = std::move(*r.listener);
  const int port = http::listener_port(listener);
  out.address = listener.local_address;
  const http::net::Socket socket = listener.fd.get();
  faults::Schedule schedule;
  for (const Rule& rule : rules) schedule.add(rule);
  std::mutex mu;
  std::atomic<bool> done{false};
  std::atomic<bool> interrupted{false};
  std::thread server([&] {
    const faults::Armed armed(schedule);
    std::string failure = http::serve_connections(
        listener,
        [](http::ResponseWriter& w, http::Request&, http::LoopContext&) {
          (void)w.write_body("ok");
        },
        [&](std::string_view line) {
          const std::lock_guard<std::mutex> lock(mu);
          out.log.emplace_back(line);
        });
    const std::lock_guard<std::mutex> lock(mu);
    if (!interrupted) out.failure = std::move(failure);
    done = true;
  });
  // The clients before the last meet the faults; the last must be served.
  // Serving that ended refuses them (a client throws then).
  try {
    std::vector<std::unique_ptr<test_support::Client>> before;
    for (int i = 0; i < clients_before; ++i) {
      before.push_back(std::make_unique<test_support::Client>(port));
      before.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    test_support::Client next(port);
    next.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::optional<test_support::Reply> reply = next.read_reply();
    out.next_served = reply && reply->body == "ok";
  } catch (const std::runtime_error&) {
  }
  // Serving that ended by itself has closed the listener: it is not touched.
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done) {
    interrupted = true;
    http::interrupt_accepting(socket);
  }
  server.join();
  out.given = schedule.faulted_total();
  return out;
}

TEST(FailingHost, AcceptFailuresAreWaitedOutDroppedOrEndServing) {
  for (const int code : test_support::kAcceptFailureCodes) {
    SCOPED_TRACE("code " + std::to_string(code) + ": " + common::system_message(code));
    const Served s = serve_with({rule(Call::accept, Fault{Fault::Kind::fail, code, 0})});
    const std::string text = ": " + common::system_message(code);
    switch (http::classify_accept_error(code)) {
      case http::AcceptFailure::transient:
        ASSERT_EQ(s.log.size(), 1u) << text_of(s.log);
        EXPECT_TRUE(s.log[0].starts_with("http: Accept error: accept tcp " + s.address + ": "))
            << s.log[0];
        EXPECT_TRUE(s.log[0].ends_with(text + "; retrying in 5ms")) << s.log[0];
        EXPECT_TRUE(s.next_served);
        break;
      case http::AcceptFailure::drop:
        EXPECT_EQ(s.log.size(), 0u) << text_of(s.log);
        EXPECT_TRUE(s.next_served);
        break;
      case http::AcceptFailure::fatal:
        EXPECT_EQ(s.log.size(), 0u) << text_of(s.log);
        EXPECT_TRUE(s.failure.starts_with("accept tcp " + s.address + ": ")) << s.failure;
        EXPECT_TRUE(s.failure.ends_with(text)) << s.failure;
        break;
    }
  }
}

// The listener's registration with the poller: at the start it ends serving;
// after a pause for a transient failure it is tried again after another.
TEST(FailingHost, TheListenerCannotBeWatched) {
  const int no_memory = faults::host_code(Failure::no_memory);
  const Served at_start = serve_with({rule(Call::watch, fail(Failure::no_memory))});
  EXPECT_EQ(at_start.failure, "accept tcp " + at_start.address + ": " +
                                  http::net::Poller::kWatchStep + ": " +
                                  common::system_message(no_memory));
  EXPECT_EQ(at_start.log.size(), 0u) << text_of(at_start.log);

  // Watched, paused, then resumed: the third registration fails.
  Rule pause = rule(Call::accept, fail(Failure::too_many_files));
  Rule resume = rule(Call::watch, fail(Failure::no_memory), 2);
  resume.after = 0;
  const Served after_pause = serve_with({pause, resume});
  EXPECT_EQ(after_pause.given, 2u);
  EXPECT_EQ(after_pause.failure, "");
  EXPECT_TRUE(after_pause.next_served);
}

// Memory runs out while an accept failure is handled, and while a taken
// connection is handed to a loop: that connection is lost, serving goes on.
TEST(FailingHost, AllocationsFailAroundAccepting) {
  Rule failure = rule(Call::accept, fail(Failure::too_many_files));
  Rule no_memory = rule(Call::allocate, fail(Failure::no_memory));
  no_memory.after = 0;
  const Served while_failing = serve_with({failure, no_memory});
  EXPECT_EQ(while_failing.given, 2u);
  EXPECT_EQ(while_failing.failure, "");
  EXPECT_EQ(while_failing.log.size(), 0u) << text_of(while_failing.log);
  EXPECT_TRUE(while_failing.next_served);

  // The second connection goes to another loop where there are two.
  Rule taken = rule(Call::accept, Fault{}, 2);  // a mark: the second connection taken
  Rule handed = rule(Call::allocate, fail(Failure::no_memory));
  handed.after = 0;
  const Served while_handing = serve_with({taken, handed}, 2);
  EXPECT_EQ(while_handing.given, 1u);
  EXPECT_EQ(while_handing.failure, "");
  ASSERT_EQ(while_handing.log.size(), 1u) << text_of(while_handing.log);
  EXPECT_TRUE(while_handing.log[0].starts_with("http: panic serving 127.0.0.1:"))
      << while_handing.log[0];
  EXPECT_TRUE(while_handing.next_served);
}

}  // namespace
