// Process exit hooks, run once in reverse order of registration when the
// host ends cleanly (end of input or a stop signal) or when the process
// returns from main. Save hooks secure what is done so far (a queued log
// flushed) without ending anything; the host runs them as soon as its input
// ends, before it waits for calls still running, so a client that kills a
// slow server after a grace period loses nothing already finished.
#pragma once

#include <functional>

namespace velk {

void register_exit_hook(std::function<void()> hook);
// Runs every hook once; later calls do nothing. Errors of a hook are swallowed.
void run_exit_hooks();

void register_save_hook(std::function<void()> hook);
// Runs every save hook, in order of registration, each time it is called.
// Errors of a hook are swallowed.
void run_save_hooks();

}  // namespace velk
