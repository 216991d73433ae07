// The engine a daemon owns: the store of its data directory, opened once
// the daemon before it has let go of it.
#pragma once

#include <memory>
#include <string>

#include "core/value.h"
#include "daemon/daemon_engine.h"
#include "daemon/daemon_paths.h"

namespace velk {

// How long a starting daemon waits for a store that another process holds.
// Shorter than the spawner's wait, so that a daemon that got the store in
// the end is still found healthy.
constexpr double kStoreFreeWaitSec = 10.0;
static_assert(kStoreFreeWaitSec < kSpawnWaitSec);

// How long a starting daemon waits for a store that a live process other
// than a daemon holds: a grace for one that is closing it right now. Such a
// holder usually keeps it (a server in embedded mode), and the spawner is
// waiting to hear why the daemon could not start.
constexpr double kOtherHolderWaitSec = 1.0;

// Opens the engine on path with settings. While the store is held by another
// process, the open is tried again every 50 ms for up to wait_sec (up to
// kOtherHolderWaitSec while the holder is neither a daemon nor ending), then
// the engine's StoreLockedError passes: a daemon that was killed or is
// draining stops answering before the kernel or its drain releases the
// store, and its clients start the next daemon at once. Any other error
// passes at once.
std::shared_ptr<DaemonEngine> open_owned_engine(const std::string& path, const Object& settings,
                                                double wait_sec = kStoreFreeWaitSec);

}  // namespace velk
