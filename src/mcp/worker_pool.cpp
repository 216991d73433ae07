#include "mcp/worker_pool.h"

#include <semaphore.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace velk::mcp {

// Threads wait for work on a semaphore rather than a condition variable:
// a waiter woken from a condition variable takes the mutex back marked as
// contended, which costs a second system call before the task can start.
struct WorkerPool::State {
  State() { sem_init(&work, 0, 0); }
  ~State() { sem_destroy(&work); }
  std::mutex mutex;
  sem_t work;                    // one post per task queued, and one per thread at stop
  std::condition_variable idle;  // the pool may have become idle
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  size_t max_threads = 1;
  size_t waiting = 0;  // threads blocked for work
  size_t running = 0;  // tasks being run
};

WorkerPool::WorkerPool(size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads > 0 ? max_threads : 1;
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  bool idle;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    idle = state_->queue.empty() && state_->running == 0;
    threads.swap(state_->threads);
  }
  for (size_t i = 0; i < threads.size(); ++i) sem_post(&state_->work);
  for (std::thread& t : threads) {
    if (idle) {
      t.join();
    } else {
      t.detach();
    }
  }
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    if (state_->waiting < state_->queue.size() && state_->threads.size() < state_->max_threads) {
      state_->threads.emplace_back([s = state_] { run(s); });
    }
  }
  // After the unlock, so that the woken thread does not wait for the lock.
  sem_post(&state_->work);
}

bool WorkerPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [&] { return state_->queue.empty() && state_->running == 0; });
}

void WorkerPool::run(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    ++s->waiting;
    lock.unlock();
    while (sem_wait(&s->work) != 0 && errno == EINTR) {
    }
    lock.lock();
    --s->waiting;
    if (s->queue.empty()) return;  // stopping: every task queued has had its post
    std::function<void()> task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before reporting idle
    lock.lock();
    --s->running;
    if (s->queue.empty() && s->running == 0) s->idle.notify_all();
  }
}

}  // namespace velk::mcp
