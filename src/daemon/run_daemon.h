// The daemon process's main: open the store, serve it, end through the
// graceful exit.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/value.h"
#include "daemon/daemon_engine.h"

namespace velk {

// The idle limit from VELK_DAEMON_IDLE_SEC's text (null when absent):
// a float with blanks around it allowed; absent or not a number: 900.
double idle_limit_from(const char* text);

// Opens the engine on the expanded store path with the given settings.
using EngineOpener =
    std::function<std::shared_ptr<DaemonEngine>(const std::string& path, const Object& settings)>;

// Runs the daemon for data_dir on the calling (main) thread. Start-up
// errors throw; once serving, the process ends only through the graceful
// exit, with status 0.
void run_daemon(const std::string& data_dir, const EngineOpener& open_engine);

}  // namespace velk
