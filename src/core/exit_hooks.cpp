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

std::vector<std::function<void()>>& hooks() {
  static auto* h = new std::vector<std::function<void()>>();  // outlives static destruction
  return *h;
}

bool& hooks_ran() {
  static bool ran = false;
  return ran;
}

}  // namespace

void register_exit_hook(std::function<void()> hook) {
  static std::once_flag installed;
  std::call_once(installed, [] { std::atexit(run_exit_hooks); });
  std::lock_guard<std::mutex> lock(hooks_mutex());
  hooks().push_back(std::move(hook));
}

void run_exit_hooks() {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    if (hooks_ran()) return;
    hooks_ran() = true;
    todo.swap(hooks());
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
}

}  // namespace velk
