/*
 * Wraps a Store behind the engine's public face: the constructor turns the settings object into
 * StoreSettings, call() looks an operation up by name, binds the arguments to its signature and
 * runs it on the store, and the typed methods forward to the Store. drain() and close() both close
 * the store.
 */
#include "engine/ondrel_db.h"

#include "core/errors.h"
#include "engine/operations.h"
#include "engine/store.h"

namespace velk {
namespace {

// Bools and numbers both count, by their truthiness: 0 turns a flag off, 1 or true turns it on; a
// string is refused with TypeError.
bool flag(const std::string& key, const Value& value) {
  if (!value.is_bool() && !value.is_number())
    throw TypeError("setting '" + key + "' must be bool, got " + value.type_name());
  return value.truthy();
}

StoreSettings parse_settings(const Object& settings) {
  StoreSettings s;
  // Keys left out keep StoreSettings' defaults; the embedding name is taken as given here, with no
  // check of its value.
  for (const auto& [key, value] : settings) {
    if (key == "hnsw") {
      s.hnsw = flag(key, value);
    } else if (key == "embedding") {
      if (!value.is_str())
        throw TypeError(std::string("setting 'embedding' must be str, got ") + value.type_name());
      s.embedding = value.as_str();
    } else if (key == "chain_hash") {
      s.chain_hash = flag(key, value);
    } else if (key == "durability") {
      if (!value.is_str() || (value.as_str() != "full" && value.as_str() != "normal"))
        throw ValueError("setting 'durability' must be 'full' or 'normal'");
      s.full_sync = value.as_str() == "full";
    } else {
      throw TypeError("OndrelDB() got an unexpected setting '" + key + "'");
    }
  }
  return s;
}

}  // namespace

// parse_settings runs as an argument to Store's constructor, so a bad setting throws before that
// constructor starts.
OndrelDB::OndrelDB(const std::string& data_dir, const Object& settings)
    : store_(std::make_unique<Store>(data_dir, parse_settings(settings))) {}

// Defined here, where Store is a complete type, as destroying the unique_ptr requires.
OndrelDB::~OndrelDB() = default;

Value OndrelDB::call(const std::string& op, const List& args, const Object& kwargs) {
  const Operation* operation = find_operation(op);
  if (!operation) throw AttributeError("'OndrelDB' object has no attribute '" + op + "'");
  BoundArgs bound = bind(operation->signature, args, kwargs);
  return operation->run(*store_, bound);
}

bool OndrelDB::has_operation(const std::string& op) const { return find_operation(op) != nullptr; }

std::vector<std::string> OndrelDB::operation_names() {
  std::vector<std::string> names;
  for (const Operation& op : operations()) names.push_back(op.signature.name);
  return names;
}

std::string OndrelDB::write(const WriteInput& in) { return store_->write(in); }
List OndrelDB::recall(const RecallInput& in) { return store_->recall(in); }

List OndrelDB::query(const std::string& tenant, const std::string& scope, int64_t limit) {
  // An empty scope is passed as std::nullopt, so this method cannot ask for records in a scope
  // named by the empty string.
  return store_->query(tenant, scope.empty() ? std::nullopt : std::optional<std::string>(scope), limit);
}

Value OndrelDB::get_scoped(const std::string& event_id, const std::string& tenant) {
  return store_->get_scoped(event_id, tenant);
}

int64_t OndrelDB::soft_delete(const std::string& event_id) { return store_->soft_delete(event_id); }

int64_t OndrelDB::supersede(const std::string& old_event_id, const std::string& new_event_id) {
  return store_->supersede(old_event_id, new_event_id);
}

Value OndrelDB::revoke(const std::string& event_id) { return store_->revoke(event_id); }
Object OndrelDB::stats() { return store_->stats(); }
void OndrelDB::drain() { store_->close(); }
bool OndrelDB::files_in_place() const { return store_->files_in_place(); }
void OndrelDB::close() { store_->close(); }

std::string OndrelDB::run_once(const CallKey& key, const std::function<std::string()>& call) {
  return store_->run_once(key, call);
}

}  // namespace velk
