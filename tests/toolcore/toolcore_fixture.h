// A tool runtime with a scripted environment, a fake store and a collector
// that keeps what it is told, plus a way to call tools as the host does.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/signature.h"
#include "core/tool.h"
#include "engine/store_handle.h"
#include "toolcore/embedded_store.h"
#include "toolcore/families.h"
#include "toolcore/runtime.h"
#include "toolcore/tenant.h"

namespace velk::testing {

// Kept as a single literal so a reply can be compared to it byte for byte; the compiler joins the
// two pieces into one string.
const char kAuthMessage[] =
    "Authentication failed: invalid or missing api_key. Set the correct VELK_API_KEY or pass api_key "
    "parameter.";

// One entry per call into FakeStore: the operation name and the arguments exactly as the runtime
// passed them.
struct StoreCall {
  std::string op;
  List args;
  Object kwargs;
};

// Records every call; answers from a per-operation queue of canned values,
// null for an operation without answers. The last answer repeats until a
// new one is queued.
class FakeStore : public StoreHandle {
 public:
  // The call is recorded before any answer is produced, so it stays in calls even when the answer
  // throws. For a queue [A, B], the first call returns A and pops it. The second returns B, and
  // because B is then the only entry it stays and the operation is marked repeating. Every later
  // call returns B again.
  Value call(const std::string& op, const List& args, const Object& kwargs) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back({op, args, kwargs});
    auto it = answers_.find(op);
    if (it == answers_.end() || it->second.empty()) return Value();
    // Copied out before the pop, which would destroy the queued function.
    std::function<Value()> next = it->second.front();
    if (it->second.size() > 1)
      it->second.pop_front();
    else
      repeating_[op] = true;
    // Runs under mu_; an answer queued by fail throws from here, and the lock_guard releases the
    // mutex as the exception leaves.
    return next();
  }
  void answer(const std::string& op, Value v) {
    // The value is captured by copy, so later changes to the caller's Value do not alter the
    // answer.
    queue(op, [v] { return v; });
  }
  void fail(const std::string& op, Error e) {
    // Each time this entry is reached the same Error is thrown; if it is the last entry, every
    // later call of op throws.
    queue(op, [e]() -> Value { throw e; });
  }
  // Operation names in call order; it reads calls without taking mu_, so use it only when no store
  // call is running.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const StoreCall& c : calls) out.push_back(c.op);
    return out;
  }

  // Appended under mu_ by call; tests read it directly.
  std::vector<StoreCall> calls;

 private:
  // If op's last answer has already started repeating, the queue is cleared first so the new
  // answer takes over at once. For example, answer(A), one call (returns A, now repeating),
  // answer(B): the next call returns B. Without the clear, the queue would be [A, B] and that call
  // would return A once more.
  void queue(const std::string& op, std::function<Value()> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    if (repeating_[op]) answers_[op].clear();
    repeating_[op] = false;
    answers_[op].push_back(std::move(answer));
  }

  std::mutex mu_;
  // Per-operation FIFO of answers; an operation with no entry yields a null Value.
  std::map<std::string, std::deque<std::function<Value()>>> answers_;
  // True once an operation's single remaining answer has been served, which tells queue to replace
  // it rather than append behind it.
  std::map<std::string, bool> repeating_;
};

struct RecordedCall {
  std::string tool;
  double latency_ms;
  bool ok;
  Value meta;
};

// Keeps every record_call under a lock. snapshot is always an empty object, and telemetry_state
// returns whatever the test sets.
class FakeCollector : public Collector {
 public:
  void record_call(const std::string& tool, double latency_ms, bool success, const Value& meta) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back({tool, latency_ms, success, meta});
  }
  // Stored so a test can invoke the provider the runtime installed.
  void set_depth_provider(std::function<Value()> provider) override { depth_provider = std::move(provider); }
  Value snapshot() override { return Object{}; }
  TelemetryState telemetry_state() const override { return telemetry; }

  std::vector<RecordedCall> calls;
  std::function<Value()> depth_provider;
  // Filled in by the make_collector hook that rt() installs.
  std::string log_path;
  TelemetryState telemetry = TelemetryState::Sending;

 private:
  std::mutex mu_;
};

// A runtime built on demand from the settings of the test.
class ToolcoreTest : public ::testing::Test {
 protected:
  // The directory is unique per process id and test name. remove_all clears anything left by an
  // earlier run with the same pid and name. The data directory is only named in env here; it is
  // not created.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("toolcore-" + std::to_string(::getpid()) + "-" + test_name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "cwd");
    env["VELK_DATA_DIR"] = (root_ / "data").string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Test names produced by parameterized tests can contain '/', which would otherwise add
  // directory levels to root_.
  static std::string test_name() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    return name;
  }

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path cwd() const { return root_ / "cwd"; }

  // The runtime is built on the first call and kept. cwd and home are copied as strings at build
  // time. env lookups, store, collector, open_error and real_store are read through this when the
  // runtime calls them, so their later changes are still seen. connector is copied at build time,
  // so setting it later requires fresh_runtime().
  Runtime& rt() {
    if (!runtime_) {
      RuntimeParts parts;
      parts.env.get = [this](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      };
      parts.env.cwd = cwd().string();
      parts.env.home = home().string();
      parts.make_collector = [this](const std::string& log_path) {
        collector->log_path = log_path;
        return collector;
      };
      parts.connect_daemon = connector;
      // Order matters: the attempt is recorded first, then open_error wins over real_store, and
      // only then is the real engine or the scripted store returned.
      parts.open_store = [this](const std::string& data_dir, const Object& settings) {
        opened.push_back({data_dir, settings});
        if (open_error) throw *open_error;
        if (real_store) return open_embedded_store(data_dir, settings);
        // Hands out the same FakeStore object the test holds, so answers queued after rt() still
        // reach the runtime.
        return std::static_pointer_cast<StoreHandle>(store);
      };
      parts.diagnose = [this](const std::string& line) {
        // Appends under lines_mu_, so lines from concurrent callers do not interleave within the
        // vector.
        std::lock_guard<std::mutex> lock(lines_mu_);
        stderr_lines.push_back(line);
      };
      runtime_ = std::make_unique<Runtime>(std::move(parts));
    }
    return *runtime_;
  }

  // The next rt() builds a new runtime from the settings as they are then.
  void fresh_runtime() { runtime_.reset(); }

  // Binds like the host, then runs the tool.
  std::optional<std::string> call(const std::string& name, const Object& kwargs, const List& args = {}) {
    // tools() rebuilds every family on each call, and the first tool with a matching name wins.
    // Errors from bind or from run propagate to the test.
    for (const ToolSpec& tool : tools()) {
      if (tool.name != name) continue;
      BoundArgs bound = bind(tool.signature, args, kwargs);
      return tool.run(bound);
    }
    // A non-fatal gtest failure; the test continues with nullopt.
    ADD_FAILURE() << "no tool " << name;
    return std::nullopt;
  }
  std::string text(const std::string& name, const Object& kwargs, const List& args = {}) {
    return call(name, kwargs, args).value_or("<none>");
  }

  // Fixed families come first, then the governance families. Calling this builds the runtime if
  // rt() has not run yet.
  std::vector<ToolSpec> tools() {
    std::vector<ToolSpec> all;
    for (auto family : {memory_tools, record_tools, listing_tools, episodic_tools, skill_tools,
                        summary_tools, store_info_tools, capabilities_tools, trace_tools, chain_tools,
                        portability_tools, maintenance_tools})
      for (ToolSpec& t : family(rt())) all.push_back(std::move(t));
    for (auto family : governance_families())
      for (ToolSpec& t : family(rt())) all.push_back(std::move(t));
    return all;
  }

  const StoreCall& last_store_call() {
    // A failed expectation is logged but does not stop the test.
    EXPECT_FALSE(store->calls.empty());
    return store->calls.back();
  }
  const RecordedCall& only_record() {
    // If calls is empty, at(0) throws std::out_of_range after the expectation has been logged.
    EXPECT_EQ(collector->calls.size(), 1u);
    return collector->calls.at(0);
  }

  std::map<std::string, std::string> env;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
  DaemonConnector connector;  // empty: no daemon module
  std::optional<Error> open_error;
  bool real_store = false;  // open the engine itself instead of the scripted store
  // Each store-open attempt as (data_dir, settings), including ones that threw because of
  // open_error.
  std::vector<std::pair<std::string, Object>> opened;
  std::vector<std::string> stderr_lines;

 private:
  std::filesystem::path root_;
  std::unique_ptr<Runtime> runtime_;
  std::mutex lines_mu_;
};

// "<class>: <message>" of the velk::Error that `fn` throws, or "none".
inline std::string error_of_call(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.name() + ": " + e.message();
  }
  return "none";
}

// Embedded mode unless a test says otherwise.
class ToolTest : public ToolcoreTest {
 protected:
  // The base SetUp runs first, so the data directory is already set; a test may overwrite any of
  // these env keys before its first rt().
  void SetUp() override {
    ToolcoreTest::SetUp();
    env["VELK_MODE"] = "embedded";
    env["VELK_TENANT_ID"] = "acme";
  }
};

}  // namespace velk::testing
