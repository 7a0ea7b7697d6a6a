// SPDX-License-Identifier: Apache-2.0
// The dispatcher's order of events: a call with a callback holds the next call back
// until its answer has gone and its callback has run; stopping drops what waits and
// still runs a pending callback.
#include "dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kolvhost {
namespace {

using ::testing::ElementsAre;

class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(events_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};
Events g_events;

std::string Tag(KOLV::APIRequest* req) { return req->GetParam("tag", Json::Value("")).asString(); }

void Plain(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  g_events.Add("call " + Tag(req));
  resp->SetSuccess(Json::Value());
}

void WithCallback(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  g_events.Add("call " + Tag(req));
  resp->SetCallbackFunc([](void*) { g_events.Add("callback"); }, nullptr);
  resp->SetSuccess(Json::Value());
}

// Jobs that record their answer (or their drop) and let the test wait for it.
class DispatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { g_events.Take(); }

  std::shared_ptr<Job> NewJob(APIEntryFunc func, const std::string& tag, const std::string& addr) {
    Envelope env;
    env.api = "Test.Dispatch";
    env.version = 1;
    env.method = tag;
    env.params["tag"] = tag;
    auto answered = std::make_shared<std::promise<void>>();
    answered_[tag] = answered->get_future();
    return std::make_shared<Job>(func, std::move(env), addr, [tag, answered](Job& job) {
      g_events.Add((job.dropped() ? "dropped " : "answered ") + tag);
      answered->set_value();
    });
  }
  void WaitAnswered(const std::string& tag) { answered_.at(tag).wait(); }

  std::map<std::string, std::future<void>> answered_;
};

TEST_F(DispatcherTest, ACallbackHoldsTheNextCallUntilItsAnswerHasGoneAndItRan) {
  Dispatcher dispatcher;
  auto a = NewJob(WithCallback, "a", "192.0.2.1");
  ASSERT_TRUE(dispatcher.Submit(a));
  ASSERT_TRUE(dispatcher.Submit(NewJob(Plain, "b", "192.0.2.2")));
  dispatcher.Start();
  WaitAnswered("a");
  ASSERT_TRUE(a->answer().has_callback());
  g_events.Add("complete a");
  a->Complete([] { g_events.Add("wait a"); });
  // A second report of the same answer is ignored, and its wait is not kept.
  auto token = std::make_shared<int>(0);
  a->Complete([token] { g_events.Add("second wait a"); });
  EXPECT_EQ(token.use_count(), 1);
  WaitAnswered("b");
  dispatcher.Stop();
  dispatcher.Join();
  EXPECT_THAT(g_events.Take(), ElementsAre("call a", "answered a", "complete a", "wait a",
                                           "callback", "call b", "answered b"));
}

TEST_F(DispatcherTest, StopDropsWaitingCallsAndStillRunsAPendingCallback) {
  Dispatcher dispatcher;
  auto a = NewJob(WithCallback, "a", "192.0.2.1");
  ASSERT_TRUE(dispatcher.Submit(a));
  ASSERT_TRUE(dispatcher.Submit(NewJob(Plain, "b", "192.0.2.1")));
  ASSERT_TRUE(dispatcher.Submit(NewJob(Plain, "c", "192.0.2.2")));
  dispatcher.Start();
  WaitAnswered("a");
  dispatcher.Stop();
  EXPECT_FALSE(dispatcher.Submit(NewJob(Plain, "d", "192.0.2.3")));
  g_events.Add("complete a");
  a->Complete();  // sending failed: no wait
  dispatcher.Join();
  EXPECT_THAT(g_events.Take(), ElementsAre("call a", "answered a", "dropped c", "dropped b",
                                           "complete a", "callback"));
}

TEST_F(DispatcherTest, AWaitingCallIsAnsweredBusyOnceTheInjectedClockPassesItsTimeout) {
  // The queue's timeout is read off the injected clock: a call held back by a pending
  // callback is answered busy when the clock moves past it, whatever the real time.
  auto ms = std::make_shared<std::atomic<int64_t>>(0);
  const SteadyTime start = std::chrono::steady_clock::now();
  QueueLimits limits;
  limits.wait_timeout_ms = 3600 * 1000;  // never reached in real time
  Dispatcher dispatcher(limits, [ms, start] { return start + std::chrono::milliseconds(*ms); });
  auto a = NewJob(WithCallback, "a", "192.0.2.1");
  auto b = NewJob(Plain, "b", "192.0.2.2");
  ASSERT_TRUE(dispatcher.Submit(a));
  ASSERT_TRUE(dispatcher.Submit(b));
  dispatcher.Start();
  WaitAnswered("a");
  *ms = limits.wait_timeout_ms;
  WaitAnswered("b");
  EXPECT_FALSE(b->dropped());
  EXPECT_EQ(b->answer().host_error, kErrBusy);
  g_events.Add("complete a");
  a->Complete();
  dispatcher.Stop();
  dispatcher.Join();
  EXPECT_THAT(g_events.Take(),
              ElementsAre("call a", "answered a", "answered b", "complete a", "callback"));
}

// Stands in for the HTTP loop: records when the dispatcher's thread is lent to it and
// handed back, and idles until woken.
class FakeIdle : public IdleWork {
 public:
  bool Acquire() override {
    g_events.Add("acquire");
    return true;
  }
  bool Idle(const std::function<bool()>& has_work) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++idles_;
    cv_.notify_all();
    g_events.Add("idle");
    for (;;) {
      lock.unlock();
      const bool work = has_work();
      lock.lock();
      if (work) break;
      cv_.wait(lock, [this] { return woken_; });
      woken_ = false;
    }
    g_events.Add("back");
    return true;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  // Waits until the thread has been lent `n` times.
  void WaitIdles(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return idles_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  int idles_ = 0;
};

TEST_F(DispatcherTest, TheThreadIsLentWhileNoCallWaitsAndTakenBackForTheAnswer) {
  FakeIdle idle;
  Dispatcher dispatcher;
  dispatcher.set_idle(&idle);
  dispatcher.Start();
  idle.WaitIdles(1);
  // From another thread: the idle loop is woken, and the last call's thread takes the
  // loop back before its answer is handed over.
  ASSERT_TRUE(dispatcher.Submit(NewJob(Plain, "a", "192.0.2.1")));
  WaitAnswered("a");
  idle.WaitIdles(2);
  // An answer with a callback is sent by others while the thread waits for it.
  auto b = NewJob(WithCallback, "b", "192.0.2.1");
  ASSERT_TRUE(dispatcher.Submit(b));
  WaitAnswered("b");
  g_events.Add("complete b");
  b->Complete();
  idle.WaitIdles(3);
  dispatcher.Stop();  // wakes the idle loop
  dispatcher.Join();
  EXPECT_THAT(g_events.Take(),
              ElementsAre("idle", "back", "call a", "acquire", "answered a", "idle", "back",
                          "call b", "answered b", "complete b", "callback", "idle", "back"));
}

}  // namespace
}  // namespace kolvhost
