/*
 * Holds the server's process-wide state, read once from an Environment (a variable lookup plus
 * working and home directories): the data directory, default tenant, optional API key, analytics
 * collector and HNSW and embedding options. The store is opened lazily by get_db under db_mutex_;
 * create_db picks an embedded store or a daemon proxy from VELK_MODE, falling back to embedded,
 * and records the choice in db_in_daemon_, which close_embedded_store and store_path then consult.
 * check_auth gates calls on the configured key, and the collector's heartbeats call
 * depth_snapshot, which goes through get_db.
 */
#include "toolcore/runtime.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>

#include "core/errors.h"
#include "core/home_dir.h"
#include "core/unicode.h"
#include "engine/engine_errors.h"
#include "toolcore/tenant.h"

namespace velk {
namespace {

const char kAuthFailed[] =
    "Authentication failed: invalid or missing api_key. Set the correct VELK_API_KEY or pass "
    "api_key parameter.";

// Constant time in the key's length: a caller learns nothing about the key
// from how long a wrong guess takes, apart from that length.
bool same_key(const std::string& given, const std::string& key) {
  const bool same_length = given.size() == key.size();
  const std::string& probe = same_length ? given : key;
  // When the lengths differ, key is compared with itself over key.size() bytes, so the time
  // matches a same-length compare and given is never read past its end; the length test then
  // decides the result.
  const bool same_bytes = CRYPTO_memcmp(probe.data(), key.data(), key.size()) == 0;
  return same_length && same_bytes;
}

bool hnsw_switch(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string word = to_lower(*value);
  // Case-insensitive but not trimmed: "TRUE" and "Yes" enable it, while " true" or "on" do not.
  return word == "1" || word == "true" || word == "yes";
}

std::string store_mode(const Environment& env) {
  std::optional<std::string> mode = env.get("VELK_MODE");
  // Trimmed and lowercased, unset meaning auto; create_db treats only embedded and daemon
  // specially.
  return to_lower(strip(mode.value_or("auto")));
}

}  // namespace

Environment Environment::process() {
  Environment env;
  env.get = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // An unknown working directory leaves cwd unset, and store_path then refuses relative paths.
  if (!ec) env.cwd = cwd.string();
  env.home = home_dir();
  return env;
}

std::string join_path(const std::string& dir, const std::string& name) {
  // ("/home/u", ".velk") gives "/home/u/.velk"; an empty dir gives the name alone.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string daemon_fallback_notice(const std::string& reason) {
  return "[velk-mcp-server] daemon unavailable (" + reason +
         "); falling back to embedded single-session mode";
}

Runtime::Runtime(RuntimeParts parts) : parts_(std::move(parts)) {
  const Environment& env = parts_.env;
  // Unset VELK_DATA_DIR defaults to home/.velk/data. data_dir_ keeps the raw text handed to the
  // store and daemon; data_path_ is its expanded form, used for the analytics file.
  data_dir_ = env.get("VELK_DATA_DIR").value_or(join_path(join_path(env.home, ".velk"), "data"));
  data_path_ = expand_user(data_dir_, env.home);

  TenantBinding binding = resolve_tenant(env);
  default_tenant_ = binding.tenant;
  tenant_source_ = binding.source;

  api_key_ = env.get("VELK_API_KEY");
  // An empty VELK_API_KEY counts as unset, matching check_auth's open mode.
  parts_.diagnose(api_key_ && !api_key_->empty()
                      ? "[velk-mcp-server] API key authentication enabled"
                      : "[velk-mcp-server] WARNING: VELK_API_KEY not set \u2014 running in open mode. "
                        "Set VELK_API_KEY for production use.");

  collector_ = parts_.make_collector(join_path(data_path_, "mcp_analytics.jsonl"));

  hnsw_ = hnsw_switch(env.get("VELK_HNSW"));
  embedding_ = env.get("VELK_EMBEDDING").value_or("");

  // A collector that rejects the depth provider is tolerated; the runtime still starts.
  try {
    collector_->set_depth_provider([this] { return depth_snapshot(); });
  } catch (const std::exception&) {
    // Heartbeats then go without depth counts.
  }
}

std::string Runtime::tenant_for(const Value& tenant_id) const {
  if (tenant_id.is_str() && !tenant_id.as_str().empty()) return tenant_id.as_str();
  return default_tenant_;
}

void Runtime::check_auth(const Value& api_key) const {
  if (!api_key_ || api_key_->empty()) return;
  // With a key configured, a missing key (null) or any non-text value fails the same way as a
  // wrong one.
  if (!api_key.is_str() || !same_key(api_key.as_str(), *api_key_)) throw ValueError(kAuthFailed);
}

std::shared_ptr<StoreHandle> Runtime::get_db() {
  std::lock_guard<std::mutex> lock(db_mutex_);
  // Opened once, on first use. If create_db throws, db_ stays null and the next call tries again.
  // create_db runs with db_mutex_ held, which also guards db_in_daemon_.
  if (!db_) db_ = create_db();
  return db_;
}

std::shared_ptr<StoreHandle> Runtime::create_db() {
  const std::string mode = store_mode(parts_.env);
  if (mode == "embedded") return open_embedded();
  try {
    if (!parts_.connect_daemon)
      throw Error("ModuleNotFoundError", "No module named 'velk_mcp_server._daemon'");
    std::shared_ptr<StoreHandle> proxy = parts_.connect_daemon(data_dir_);
    if (!proxy) throw RuntimeError("the daemon connector returned no store handle");
    // Set only after a handle is returned, so a failed connect leaves db_in_daemon_ false.
    db_in_daemon_ = true;
    return proxy;
  } catch (const std::exception& e) {
    // A store that another process holds cannot be opened here either.
    const auto* err = dynamic_cast<const Error*>(&e);
    // VELK_MODE=daemon and a locked store both rethrow; otherwise a failed or absent daemon
    // connector is reported through diagnose and replaced by an embedded store.
    if (mode == "daemon" || (err && err->name() == engine_error::kStoreLocked)) throw;
    parts_.diagnose(daemon_fallback_notice(e.what()));
  }
  return open_embedded();
}

std::shared_ptr<StoreHandle> Runtime::open_embedded() {
  Object settings;
  // Only options that are turned on are sent, so an empty mapping leaves the store's own defaults.
  if (hnsw_) settings.set("hnsw", true);
  if (!embedding_.empty()) settings.set("embedding", embedding_);
  return parts_.open_store(data_dir_, settings);
}

void Runtime::close_embedded_store() {
  std::shared_ptr<StoreHandle> db;
  {
    std::lock_guard<std::mutex> lock(db_mutex_);
    if (db_in_daemon_) return;
    // The handle is copied under the lock and closed outside it, so a slow close does not block
    // get_db. A daemon proxy is never closed here.
    db = db_;
  }
  if (!db) return;
  try {
    db->call("close");
  } catch (...) {
    // Nothing is lost: every acknowledged write is already in the database.
  }
}

Value Runtime::store_path(const Value& path) {
  {
    std::lock_guard<std::mutex> lock(db_mutex_);
    // Paths pass through unchanged for an embedded store; only those sent to the daemon are made
    // absolute against this process's home and working directory.
    if (!db_in_daemon_) return path;
  }
  // The engine refuses an empty path itself.
  if (!path.is_str() || path.as_str().empty()) return path;
  const std::string expanded = expand_user(path.as_str(), parts_.env.home);
  if (expanded[0] == '/') return expanded;
  if (!parts_.env.cwd) throw OSError("cannot resolve " + expanded + ": the working directory is unknown");
  // With cwd /work, "notes/x.db" becomes "/work/notes/x.db".
  return join_path(*parts_.env.cwd, expanded);
}

Value Runtime::depth_snapshot() {
  try {
    // get_db may open the store here if it is not yet open.
    Value stats = get_db()->call("stats");
    if (!stats.is_object()) return Object{};
    Object depth;
    for (const char* key : {"total_events", "causal_roots", "tenants"}) {
      const Value* count = stats.get(key);
      // Each of the three counts appears, 0 when the engine's stats lack it.
      depth.set(key, count ? *count : Value(0));
    }
    return depth;
  } catch (...) {
    // Any failure, opening the store included, yields an empty mapping, so a heartbeat's depth
    // request never throws.
    return Object{};
  }
}

}  // namespace velk
