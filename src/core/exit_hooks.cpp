/*
 * Keeps two process-wide hook lists behind one mutex. Exit hooks are taken out of their list under
 * the lock on the first run and then called newest first with the lock released, so a hook that
 * registers another hook does not deadlock; a hook added that late never runs. Save hooks are
 * copied rather than taken, so each call runs the whole list again.
 */
#include "core/exit_hooks.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace velk {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

using HookList = std::vector<std::function<void()>>;

// Both lists outlive static destruction.
HookList& hooks() {
  static auto* h = new HookList();
  return *h;
}

HookList& save_hooks() {
  static auto* h = new HookList();
  return *h;
}

bool& hooks_ran() {
  static bool ran = false;
  return ran;
}

void run_guarded(const std::function<void()>& hook) {
  try {
    hook();
  } catch (...) {
  }
}

}  // namespace

void register_exit_hook(std::function<void()> hook) {
  static std::once_flag installed;
  // Only the first exit hook registration installs the atexit handler; registering save hooks
  // never does.
  std::call_once(installed, [] { std::atexit(run_exit_hooks); });
  std::lock_guard<std::mutex> lock(hooks_mutex());
  hooks().push_back(std::move(hook));
}

void run_exit_hooks() {
  HookList todo;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    // The flag is set under the lock, so a second or concurrent call returns here and no hook runs
    // twice.
    if (hooks_ran()) return;
    hooks_ran() = true;
    todo.swap(hooks());
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) run_guarded(*it);
}

void register_save_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  save_hooks().push_back(std::move(hook));
}

void run_save_hooks() {
  HookList todo;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    // A copy, so the list stays in place for the next call.
    todo = save_hooks();
  }
  for (const auto& hook : todo) run_guarded(hook);
}

}  // namespace velk
