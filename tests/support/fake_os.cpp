/*
 * Implements the fakes declared in fake_os.h. FakeNet records each call as a Call and hands out
 * FakeConnection objects that record the request path and each read. Each connection fetches its
 * scripted answer once, by that path. The other fakes keep their scripts in public fields and
 * their records behind a per-object mutex. Scripted callbacks that may block are copied out under
 * the lock and called after it is released. FakeSpawner shares each FakeChild's State with the
 * test through child(n), so the test decides when a child ends. FakeOsServices::services hands out
 * pointers to its own members, so that object must outlive their users.
 */
#include "support/fake_os.h"

#include <algorithm>

#include "platform/posix/os_services.h"

// Passed to real_os so the real services see this process's environment.
extern char** environ;

namespace norvu_test {

using norvu_lib::make_error;
using norvu_lib::Result;
using norvu_lib::Status;

namespace {

// Takes the second space-separated token of a request line: "GET /health HTTP/1.1" gives
// "/health". With only one space the substr runs to the end, so "GET /x" gives "/x", and with none
// the result is empty.
std::string request_path(std::string_view request) {
  auto sp = request.find(' ');
  if (sp == std::string_view::npos) return {};
  auto sp2 = request.find(' ', sp + 1);
  return std::string(request.substr(sp + 1, sp2 - sp - 1));
}

class FakeConnection final : public platform::Connection {
 public:
  FakeConnection(FakeNet& net, uint16_t port) : net_(net), port_(port) {}

  // The path kept here chooses the answer that the first read loads; a connection with no write
  // asks for the empty path.
  Status write_all(std::string_view data) override {
    path_ = request_path(data);
    net_.record({"request", port_, Ms(0), std::nullopt, path_});
    return {};
  }
  // With the 19-byte default answer and max 10, reads give 10 bytes, then 9, then "" to signal the
  // end of the stream, or a timeout error when held open.
  Result<std::string> read_once(std::size_t max, Ms timeout) override {
    net_.record({"read", port_, timeout, std::nullopt, {}});
    if (!load()) return make_error("read timed out");
    if (offset_ >= answer_->size() && net_.held_open()) return make_error("read timed out");
    std::string out = answer_->substr(offset_, max);
    offset_ += out.size();
    return out;
  }
  // "answer too large" wins over held_open: a 19-byte answer with cap 10 gives 10 bytes and that
  // error. The offset then moves to the end, so a later read_once sees the answer as consumed.
  ToEnd read_to_end(Ms per_read, std::size_t cap) override {
    net_.record({"read_to_end", port_, per_read, std::nullopt, {}});
    ToEnd out;
    if (!load()) {
      out.error = "read timed out";
      return out;
    }
    out.data = answer_->substr(offset_, cap);
    if (answer_->size() - offset_ > cap) {
      out.error = "answer too large";
    } else if (net_.held_open()) {
      out.error = "read timed out";
    } else {
      out.closed = true;
    }
    offset_ = answer_->size();
    return out;
  }

 private:
  // The answer is looked up once per connection, so set_answer after a connection's first read
  // does not change what it returns.
  bool load() {
    if (!loaded_) {
      answer_ = net_.answer_for(port_, path_);
      loaded_ = true;
    }
    return answer_.has_value();
  }

  FakeNet& net_;
  uint16_t port_;
  std::string path_;
  bool loaded_ = false;
  std::optional<std::string> answer_;
  std::size_t offset_ = 0;
};

}  // namespace

void FakeNet::set_accepts(Accepts accepts) {
  std::lock_guard l(mu_);
  accepts_ = std::move(accepts);
}

void FakeNet::set_answer(Answer answer) {
  std::lock_guard l(mu_);
  answer_ = std::move(answer);
}

void FakeNet::set_free(Accepts free) {
  std::lock_guard l(mu_);
  free_ = std::move(free);
}

void FakeNet::set_held_open(bool held) {
  std::lock_guard l(mu_);
  held_open_ = held;
}

bool FakeNet::held_open() const {
  std::lock_guard l(mu_);
  return held_open_;
}

void FakeNet::engine_up(bool up) {
  set_accepts([up](uint16_t) { return up; });
}

// The function is copied under the lock and called after it is released, so a scripted answer that
// blocks does not stall other threads' record calls.
std::optional<std::string> FakeNet::answer_for(uint16_t port, const std::string& path) {
  Answer answer;
  {
    std::lock_guard l(mu_);
    answer = answer_;
  }
  return answer(port, path);
}

void FakeNet::record(Call call) {
  std::lock_guard l(mu_);
  calls_.push_back(std::move(call));
}

std::vector<FakeNet::Call> FakeNet::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// Filters a snapshot taken by calls(), so the lock is not held while filtering.
std::vector<FakeNet::Call> FakeNet::calls(const std::string& op) const {
  std::vector<Call> out;
  for (const auto& c : calls()) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void FakeNet::clear() {
  std::lock_guard l(mu_);
  calls_.clear();
}

bool FakeNet::can_connect(uint16_t port, Ms timeout) {
  // Recorded before taking mu_, because record locks the same non-recursive mutex. accepts_ itself
  // runs under the lock, so it must not call back into this FakeNet.
  record({"can_connect", port, timeout, std::nullopt, {}});
  std::lock_guard l(mu_);
  return accepts_(port);
}

void FakeNet::set_claim_error(std::optional<std::string> error) {
  std::lock_guard l(mu_);
  claim_error_ = std::move(error);
}

Result<std::unique_ptr<platform::PortClaim>> FakeNet::claim_ipv6_loopback(uint16_t) {
  std::lock_guard l(mu_);
  // Every attempt is counted, including those that fail.
  ++claims_;
  if (claim_error_) return norvu_lib::make_error(*claim_error_);
  return std::make_unique<platform::PortClaim>();
}

int FakeNet::claims() const {
  std::lock_guard l(mu_);
  return claims_;
}

bool FakeNet::port_is_free(uint16_t port) {
  record({"port_is_free", port, Ms(0), std::nullopt, {}});
  std::lock_guard l(mu_);
  return free_(port);
}

Result<std::unique_ptr<platform::Connection>> FakeNet::connect(uint16_t port, Ms timeout,
                                                               std::optional<Ms> overall) {
  record({"connect", port, timeout, overall, {}});
  bool accepted;
  {
    std::lock_guard l(mu_);
    accepted = accepts_(port);
  }
  if (!accepted) return make_error("Connection refused");
  // The connection keeps a reference to this FakeNet, which must outlive it.
  return std::unique_ptr<platform::Connection>(std::make_unique<FakeConnection>(*this, port));
}

uint32_t FakeChild::pid() const {
  std::lock_guard l(state_->mu);
  return state_->pid;
}

Result<std::optional<platform::ExitStatus>> FakeChild::try_wait() {
  std::lock_guard l(state_->mu);
  return state_->ended;
}

// The limit is only recorded: this never blocks and reports whatever the test has set in ended.
Result<std::optional<platform::ExitStatus>> FakeChild::wait(std::optional<Ms> limit) {
  std::lock_guard l(state_->mu);
  state_->waits.push_back(limit);
  return state_->ended;
}

Status FakeChild::kill() {
  std::lock_guard l(state_->mu);
  ++state_->kills;
  // Every kill is counted, but a child that already ended keeps its first status.
  if (!state_->ended && !state_->survives_kill) state_->ended = platform::ExitStatus{true, 9};
  return {};
}

Result<std::unique_ptr<platform::Child>> FakeSpawner::spawn(const platform::ProcessSpec& spec) {
  // Runs before the lock so it can block without stalling other calls. The spec is recorded even
  // when spawn_error is set, but a failed spawn uses no pid and creates no state. Pids count up
  // from 4000.
  if (on_spawn) on_spawn(spec);
  std::lock_guard l(mu_);
  specs_.push_back(spec);
  if (spawn_error) return make_error(*spawn_error);
  auto state = std::make_shared<FakeChild::State>();
  state->pid = next_pid_++;
  children_.push_back(state);
  return std::unique_ptr<platform::Child>(std::make_unique<FakeChild>(state));
}

std::optional<std::filesystem::path> FakeSpawner::find_in_path(const std::string& name,
                                                               const std::string&) {
  std::lock_guard l(mu_);
  auto it = executables.find(name);
  if (it == executables.end()) return std::nullopt;
  return it->second;
}

norvu_lib::Result<platform::RunOutcome> FakeSpawner::run_captured(const platform::RunSpec& spec) {
  std::function<norvu_lib::Result<platform::RunOutcome>(const platform::RunSpec&)> answer;
  {
    std::lock_guard l(mu_);
    runs_.push_back(spec);
    answer = run;
  }
  // Without a scripted run, every captured run fails as if the program did not exist.
  if (answer) return answer(spec);
  return norvu_lib::make_error("No such file or directory");
}

std::vector<platform::RunSpec> FakeSpawner::runs() const {
  std::lock_guard l(mu_);
  return runs_;
}

std::vector<platform::ProcessSpec> FakeSpawner::specs() const {
  std::lock_guard l(mu_);
  return specs_;
}

std::shared_ptr<FakeChild::State> FakeSpawner::child(std::size_t n) const {
  std::lock_guard l(mu_);
  // Only successful spawns are counted, so after a failed spawn n no longer matches the index in
  // specs(). An out-of-range n gives null.
  return n < children_.size() ? children_[n] : nullptr;
}

std::vector<uint32_t> FakeProcesses::find_processes(const std::vector<std::string>& names,
                                                    const std::string& needle) {
  std::string joined;
  // Names {"a", "b"} with needle "x" are recorded as "a,b|x"; the result is always found, whatever
  // the arguments.
  for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  std::lock_guard l(mu_);
  searches_.push_back(joined + "|" + needle);
  return found;
}

std::vector<uint32_t> FakeProcesses::port_listeners(uint16_t) {
  std::lock_guard l(mu_);
  return listeners;
}

std::vector<platform::ListeningSocket> FakeProcesses::listening_sockets(uint16_t) {
  std::lock_guard l(mu_);
  ++holder_searches_;
  return sockets;
}

std::vector<platform::ListeningSocket> FakeProcesses::listening_entries(uint16_t) {
  std::lock_guard l(mu_);
  ++table_reads_;
  auto out = sockets;
  // Gives the same sockets with their holders removed, and counts separately from holder searches.
  for (auto& s : out) s.holders.clear();
  return out;
}

int FakeProcesses::holder_searches() const {
  std::lock_guard l(mu_);
  return holder_searches_;
}

int FakeProcesses::table_reads() const {
  std::lock_guard l(mu_);
  return table_reads_;
}

std::optional<uint32_t> FakeProcesses::process_user(uint32_t pid) {
  std::lock_guard l(mu_);
  // gone wins over users, and any other unlisted pid runs as own.
  if (std::find(gone.begin(), gone.end(), pid) != gone.end()) return std::nullopt;
  auto it = users.find(pid);
  return it == users.end() ? own : it->second;
}

uint32_t FakeProcesses::own_user() {
  std::lock_guard l(mu_);
  return own;
}

std::string FakeProcesses::user_name(uint32_t uid) {
  std::lock_guard l(mu_);
  auto it = names.find(uid);
  // An unnamed uid such as 42 gives "42".
  return it == names.end() ? std::to_string(uid) : it->second;
}

std::optional<std::filesystem::path> FakeProcesses::exe_path(uint32_t) {
  return std::nullopt;
}

std::vector<uint32_t> FakeProcesses::descendants(uint32_t root) {
  std::lock_guard l(mu_);
  auto it = trees.find(root);
  return it == trees.end() ? std::vector<uint32_t>{} : it->second;
}

bool FakeProcesses::alive(uint32_t pid) {
  std::lock_guard l(mu_);
  // Only pids passed to kill_tree or kill_process count as dead; the descendants of a killed root
  // stay alive.
  return std::find(killed_.begin(), killed_.end(), pid) == killed_.end();
}

void FakeProcesses::kill_process(uint32_t pid) {
  // Goes through kill_tree, so it is recorded in killed() and runs on_kill the same way.
  kill_tree(pid);
}

void FakeProcesses::kill_tree(uint32_t root) {
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard l(mu_);
    killed_.push_back(root);
    hook = on_kill;
  }
  // Called after the lock is released, so on_kill may call back into this FakeProcesses.
  if (hook) hook(root);
}

std::vector<uint32_t> FakeProcesses::killed() const {
  std::lock_guard l(mu_);
  return killed_;
}

std::vector<std::string> FakeProcesses::searches() const {
  std::lock_guard l(mu_);
  return searches_;
}

Status FakeRandom::fill(uint8_t* data, std::size_t size) {
  if (error) return make_error(*error);
  // next wraps as a uint8_t and persists across calls: with next 254 and size 3 the bytes are 254,
  // 255, 0, and next ends at 1. An error leaves data untouched.
  for (std::size_t i = 0; i < size; ++i) data[i] = next++;
  return {};
}

platform::OsServices real_os() {
  return platform::posix::process_services(environ);
}

platform::OsServices FakeOsServices::services() {
  // The pointers are listed in the order of OsServices' fields and point into this object.
  return {&net, &proc, &spawn, &paths, &env, &info, &random, &clock};
}

}  // namespace norvu_test
