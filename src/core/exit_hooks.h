// Process exit hooks, run once in reverse order of registration when the
// host ends cleanly (end of input) or when the process returns from main.
#pragma once

#include <functional>

namespace velk {

void register_exit_hook(std::function<void()> hook);
// Runs every hook once; later calls do nothing. Errors of a hook are swallowed.
void run_exit_hooks();

}  // namespace velk
