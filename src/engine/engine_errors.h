// The error classes the engine raises. Callers (and the daemon's RPC, which
// carries only the class name) key on these names, so they never change.
#pragma once

#include <string>

#include "core/errors.h"

namespace velk::engine_error {

// Another process (or another handle in this one) holds the store's lock.
inline constexpr const char* kStoreLocked = "StoreLockedError";
// A call on a handle after drain() or close().
inline constexpr const char* kStoreClosed = "StoreClosedError";
// The store's files cannot be used: an unknown schema or a damaged database.
inline constexpr const char* kStoreCorrupt = "StoreCorruptError";
// The store's database file was removed or replaced while the store was
// open (its data directory deleted, say): what is written from then on
// would never be read again, so no commit is made.
inline constexpr const char* kStoreGone = "StoreGoneError";
// A repeated idempotency key whose payload differs from the first write's.
inline constexpr const char* kIdempotencyConflict = "IdempotencyConflictError";
// An operation asked for more often than its limit allows.
inline constexpr const char* kRateLimited = "RateLimitedError";
// An event id that names no record.
inline constexpr const char* kNotFound = "KeyError";

inline Error store_locked(const std::string& m) { return Error(kStoreLocked, m); }
inline Error store_closed() { return Error(kStoreClosed, "the store is closed"); }
inline Error store_corrupt(const std::string& m) { return Error(kStoreCorrupt, m); }
inline Error store_gone(const std::string& database) {
  return Error(kStoreGone, "the database " + database +
                               " was removed or replaced while the store was open; nothing more is "
                               "written to it");
}
inline Error idempotency_conflict(const std::string& m) { return Error(kIdempotencyConflict, m); }
inline Error rate_limited(const std::string& m) { return Error(kRateLimited, m); }
inline Error not_found(const std::string& event_id) {
  return Error(kNotFound, "no memory with event id '" + event_id + "'");
}

}  // namespace velk::engine_error
