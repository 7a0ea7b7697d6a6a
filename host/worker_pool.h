// SPDX-License-Identifier: Apache-2.0
// A fixed number of threads working off a bounded queue: slow work (password
// hashing) away from the HTTP thread, with a bound on how much of it waits.
#ifndef KOLV_HOST_WORKER_POOL_H_
#define KOLV_HOST_WORKER_POOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kolvhost {

class WorkerPool {
 public:
  // A task is called with true to do its work, or with false when the pool stops
  // before it ran (it must then only clean up).
  using Task = std::function<void(bool run)>;

  WorkerPool(unsigned threads, size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. False when `max_queued` tasks wait already or the pool stops.
  bool Submit(Task task);

  // Takes no more tasks, calls the waiting ones with false, lets the running ones end,
  // and joins the threads.
  void Stop();

 private:
  void Run();
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_WORKER_POOL_H_
