// The tool runtime: the configuration a server process reads once at load,
// the usage collector it reports to, and the store handle it creates on
// first use. One process-wide instance serves the host (module.h); tests
// build their own from a scripted environment.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/value.h"
#include "engine/store_handle.h"
#include "toolcore/module.h"

namespace velk {

// Where configuration comes from: environment variables, the working
// directory (for .velk-tenant) and the home directory (for ~/.velk).
struct Environment {
  std::function<std::optional<std::string>(const std::string& name)> get;
  std::optional<std::string> cwd;  // none when it cannot be determined
  std::string home;

  static Environment process();
};

// What the process's usage beacon does: sends, was turned off by
// VELK_TELEMETRY, has no endpoint configured, or could not be started.
enum class TelemetryState { Sending, OptedOut, NoEndpoint, Unavailable };

// What a tool call is reported to; the process's McpAnalytics in a server.
class Collector {
 public:
  virtual ~Collector() = default;
  // meta is a CallMeta object, or null for a call recorded without one.
  virtual void record_call(const std::string& tool, double latency_ms, bool success,
                           const Value& meta) = 0;
  virtual void set_depth_provider(std::function<Value()> provider) = 0;
  virtual Value snapshot() = 0;
  virtual TelemetryState telemetry_state() const = 0;
};

// The pieces a runtime is assembled from; tests replace any of them.
struct RuntimeParts {
  Environment env;
  std::function<std::shared_ptr<Collector>(const std::string& log_path)> make_collector;
  DaemonConnector connect_daemon;  // empty: the daemon module is unavailable
  std::function<std::shared_ptr<StoreHandle>(const std::string& data_dir, const Object& settings)>
      open_store;
  std::function<void(const std::string& line)> diagnose;  // one stderr line, without "\n"
};

class Runtime {
 public:
  // Reads the configuration in load order, writes the API-key line, creates
  // the collector and registers the depth provider. Opens no store.
  explicit Runtime(RuntimeParts parts);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The data directory as configured: the engine and the daemon get this
  // text unchanged and expand it themselves.
  const std::string& data_dir() const { return data_dir_; }
  // The same directory as a place for files: a leading "~" expanded, so
  // that the usage log and the landscape page land in the store's directory.
  const std::string& data_path() const { return data_path_; }
  const std::string& default_tenant() const { return default_tenant_; }
  const std::string& tenant_source() const { return tenant_source_; }
  Collector& collector() { return *collector_; }

  // The tenant a call works on: its non-empty tenant_id, else the default.
  std::string tenant_for(const Value& tenant_id) const;

  // Throws the authentication ValueError unless the call may proceed.
  void check_auth(const Value& api_key) const;

  // The process's one store handle, created on the first call.
  std::shared_ptr<StoreHandle> get_db();

  // A path argument (an export's out_dir, an import's in_dir) as the
  // store's engine must read it, once get_db has made the handle. An engine
  // in this process gets the text unchanged. The daemon's runs in another
  // process, whose working directory is that of the session that started
  // it: for it a relative path, or one that starts with "~", is made
  // absolute here, against this session's working directory and home.
  Value store_path(const Value& path);

  // Store size for the usage beacon; the empty object on any failure.
  Value depth_snapshot();

  // Closes a store this process opened itself, once no call runs any more,
  // so that its next open finds the indexes saved; a daemon's store is the
  // daemon's to close. Errors are swallowed: the process is ending.
  void close_embedded_store();

 private:
  std::shared_ptr<StoreHandle> create_db();
  std::shared_ptr<StoreHandle> open_embedded();

  RuntimeParts parts_;
  std::string data_dir_;
  std::string data_path_;
  std::string default_tenant_;
  std::string tenant_source_;
  std::optional<std::string> api_key_;
  std::shared_ptr<Collector> collector_;
  bool hnsw_ = false;
  std::string embedding_;

  std::mutex db_mutex_;
  std::shared_ptr<StoreHandle> db_;
  bool db_in_daemon_ = false;  // db_ forwards to the daemon
};

// The line written when the store handle falls back to an embedded open.
std::string daemon_fallback_notice(const std::string& reason);

// Path join as the platform does it: "" + "x" is "x", "a/" + "x" is "a/x".
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace velk
