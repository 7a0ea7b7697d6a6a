// SPDX-License-Identifier: Apache-2.0
// The worker pool's bound and its stop.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kolvhost {
namespace {

TEST(WorkerPoolTest, QueueIsBoundedAndStopAnswersTheWaitingTasks) {
  WorkerPool pool(1, 2);
  std::promise<void> started, release;
  std::shared_future<void> go = release.get_future().share();
  ASSERT_TRUE(pool.Submit([&](bool) {
    started.set_value();
    go.wait();
  }));
  started.get_future().wait();  // the one thread is busy
  std::atomic<int> ran{0}, dropped{0};
  auto task = [&](bool run) { ++(run ? ran : dropped); };
  EXPECT_TRUE(pool.Submit(task));
  EXPECT_TRUE(pool.Submit(task));
  EXPECT_FALSE(pool.Submit(task));  // two wait already
  std::thread stopper([&] { pool.Stop(); });
  while (dropped.load() < 2) std::this_thread::yield();
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 2);
  EXPECT_FALSE(pool.Submit(task));
}

TEST(WorkerPoolTest, RunsTasksOnItsThreads) {
  WorkerPool pool(3, 100);
  std::atomic<int> ran{0};
  std::promise<void> done;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(pool.Submit([&](bool run) {
      if (run && ++ran == 100) done.set_value();
    }));
  done.get_future().wait();
  pool.Stop();
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace kolvhost
