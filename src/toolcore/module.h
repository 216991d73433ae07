// The tool module as the MCP host sees it: load it once, then register the
// tools and the resource it hands out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tool.h"
#include "engine/store_handle.h"

namespace velk {

// Builds the process's tool runtime from the environment (data directory,
// default tenant, API key, usage collector). Runs once; later calls do
// nothing. Never opens the store.
void load_toolcore();

// Closes the store when this process opened it itself; call once every
// call has finished and the exit hooks have run.
void close_toolcore_store();

// Every tool and resource of the module, bound to the runtime of
// load_toolcore() (which they load when it has not run yet).
std::vector<ToolSpec> toolcore_tools();
std::vector<ResourceSpec> toolcore_resources();

// Reaches the daemon that owns the store under `data_dir`: finds or starts
// it and returns a proxy to it, or throws. Until one is installed, the
// store handle is created as if the daemon module could not be loaded.
using DaemonConnector = std::function<std::shared_ptr<StoreHandle>(const std::string& data_dir)>;
void set_daemon_connector(DaemonConnector connector);

}  // namespace velk
