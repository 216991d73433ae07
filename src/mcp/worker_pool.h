// A small pool of threads for the calls that may take long (tools/call and
// resources/read), so the reading thread stays free for ping and
// cancellation. Threads start on demand, up to the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velk::mcp {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  // Joins the threads when idle; otherwise leaves them running detached
  // (their shared state stays alive with them).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Tasks must not throw.
  void submit(std::function<void()> task);

  // Waits until no task is queued or running; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace velk::mcp
