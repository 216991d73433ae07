// The two doors into the daemon module: the daemon process's entry
// (velk-mcp-server --daemon) and a server process's way to the daemon.
#pragma once

#include <memory>
#include <string>

#include "engine/store_handle.h"

namespace velk {

// Runs the daemon on VELK_DATA_DIR (default ~/.velk/data, unexpanded) until
// it exits; returns 1 when start-up fails, after one line on stderr.
int daemon_main();

// Finds or starts the daemon of data_dir and returns a proxy to it. Throws
// when no daemon can be reached.
std::shared_ptr<StoreHandle> connect_daemon(const std::string& data_dir);

}  // namespace velk
