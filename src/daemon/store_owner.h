// Who holds a data directory's store. The store's lock and the pid written
// beside it are the truth about which process owns the store; the endpoint
// file is only a hint of where that owner listens.
#pragma once

#include <optional>
#include <string>

namespace velk {

enum class OwnerKind {
  kDaemon,  // a velk daemon (`<server> --daemon`): it serves, or will soon
  kEnding,  // gone or a zombie, or not yet named: the store is about to free
  kOther,   // any other live process, such as a server in embedded mode
};

struct StoreOwner {
  long pid = 0;  // 0 when the lock file names none yet
  OwnerKind kind = OwnerKind::kEnding;
};

// The owner of the store of data_dir, or none when nobody holds it. Looks
// without taking the store: only a shared lock, let go at once.
std::optional<StoreOwner> store_owner(const std::string& data_dir);

// "the store <dir> is held by process <pid>".
std::string store_held_message(const std::string& data_dir, const StoreOwner& owner);

}  // namespace velk
