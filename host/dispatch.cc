// SPDX-License-Identifier: Apache-2.0
#include "dispatch.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "log.h"

namespace kolvhost {

Answer HostErrorAnswer(int code, const std::string& message) {
  Answer a;
  a.host_error = code;
  a.body = ErrorBody(code, Json::Value(message));
  return a;
}

Answer BusyAnswer(const std::string& why, unsigned seconds) {
  Answer a = HostErrorAnswer(kErrBusy, why + "; retry after " + std::to_string(seconds) + " s");
  a.retry_after_s = seconds;
  return a;
}

Answer Invoke(APIEntryFunc func, const Envelope& envelope, const std::string& remote_addr) {
  const std::string what =
      envelope.api + " v" + std::to_string(envelope.version) + " " + envelope.method;
  if (!remote_addr.empty()) setenv("REMOTE_ADDR", remote_addr.c_str(), 1);
  auto call = std::make_unique<Call>(envelope.params, what);
  Answer answer;
  std::string failure;
  try {
    func(&call->request, &call->response);
  } catch (const std::exception& e) {
    failure = std::string("the module failed: ") + e.what();
  } catch (...) {
    failure = "the module failed with an exception";
  }
  HostResponse& r = call->response;
  if (!failure.empty()) {
    Log(LOG_ERR, "%s: %s", what.c_str(), failure.c_str());
    answer = HostErrorAnswer(kErrNoOutcome, failure);
  } else if (r.outcome() == HostResponse::Outcome::kSuccess) {
    answer.body = SuccessBody(r.payload());
  } else if (r.outcome() == HostResponse::Outcome::kError) {
    answer.body = ErrorBody(r.error_code(), r.payload());
    answer.module_error = r.error_code();
  } else {
    Log(LOG_ERR, "%s: the module reported no outcome", what.c_str());
    answer = HostErrorAnswer(kErrNoOutcome, "the module reported no outcome");
  }
  r.Seal();
  if (r.has_callback()) answer.call = std::move(call);
  return answer;
}

void Job::Complete(std::function<void()> wait_sent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (completed_) return;
  completed_ = true;
  wait_sent_ = std::move(wait_sent);
  cv_.notify_all();
}

Dispatcher::~Dispatcher() {
  Stop();
  Join();
}

void Dispatcher::Start() {
  thread_ = std::thread([this] { Run(); });
  expiry_ = std::thread([this] { Expire(); });
}

unsigned Dispatcher::RetryAfterLocked() const {
  const double s = std::ceil((queued_ + 1) * mean_call_ms_ / 1000.0);
  return s < 1 ? 1 : s > 3600 ? 3600 : static_cast<unsigned>(s);
}

Dispatcher::SubmitResult Dispatcher::Submit(std::shared_ptr<Job> job,
                                            const std::function<void()>& on_queued,
                                            unsigned* retry_after_s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return SubmitResult::kStopping;
  auto& q = queues_[job->remote_addr_];
  const bool address_full = q.size() >= limits_.per_address;
  if (address_full || queued_ >= limits_.total) {
    if (q.empty()) queues_.erase(job->remote_addr_);
    *retry_after_s = RetryAfterLocked();
    return address_full ? SubmitResult::kAddressFull : SubmitResult::kFull;
  }
  on_queued();
  if (q.empty()) turns_.push_back(job->remote_addr_);
  job->queued_at_ = clock_();
  q.push_back(std::move(job));
  ++queued_;
  cv_.notify_all();
  // The idle thread looks at its queue whenever the library returns to it; only a job
  // from another thread needs to wake it.
  if (idling_ && std::this_thread::get_id() != thread_.get_id()) idle_->Wake();
  return SubmitResult::kQueued;
}

std::shared_ptr<Job> Dispatcher::TakeNext() {
  if (turns_.empty()) return nullptr;
  // The address whose call ran last has had its turn, even if it queued again since.
  if (turns_.size() > 1 && turns_.front() == last_) {
    turns_.push_back(turns_.front());
    turns_.pop_front();
  }
  const std::string addr = turns_.front();
  last_ = addr;
  turns_.pop_front();
  auto it = queues_.find(addr);
  std::shared_ptr<Job> job = std::move(it->second.front());
  it->second.pop_front();
  --queued_;
  if (it->second.empty()) {
    queues_.erase(it);
  } else {
    turns_.push_back(addr);  // its next job waits for the others' turns
  }
  return job;
}

void Dispatcher::Stop() {
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    while (std::shared_ptr<Job> job = TakeNext()) dropped.push_back(std::move(job));
    cv_.notify_all();
    if (idling_) idle_->Wake();
    expiry_cv_.notify_all();
    cv_.wait(lock, [this] { return !calling_ && !expiring_; });
  }
  for (auto& job : dropped) {
    job->dropped_ = true;
    job->on_answer_(*job);
  }
}

void Dispatcher::Join() {
  if (thread_.joinable()) thread_.join();
  if (expiry_.joinable()) expiry_.join();
}

// Answers busy the jobs that have waited longer than the limit, also while a long
// call holds the dispatcher.
void Dispatcher::Expire() {
  const auto limit = std::chrono::milliseconds(limits_.wait_timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    expiry_cv_.wait_for(lock, std::chrono::milliseconds(100));
    const auto now = clock_();
    std::vector<std::shared_ptr<Job>> expired;
    for (auto it = queues_.begin(); it != queues_.end();) {
      auto& q = it->second;
      while (!q.empty() && now - q.front()->queued_at_ >= limit) {
        expired.push_back(std::move(q.front()));
        q.pop_front();
        --queued_;
      }
      if (q.empty()) {
        const std::string addr = it->first;
        turns_.erase(std::remove(turns_.begin(), turns_.end(), addr), turns_.end());
        it = queues_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    const unsigned retry = RetryAfterLocked();
    expiring_ = true;
    lock.unlock();
    for (auto& job : expired) {
      Log(LOG_WARNING, "call from %s not started within %d ms: answered busy",
          job->remote_addr_.c_str(), limits_.wait_timeout_ms);
      job->answer_ = BusyAnswer("the host is busy: the call waited too long", retry);
      job->on_answer_(*job);
    }
    lock.lock();
    expiring_ = false;
    cv_.notify_all();
  }
}

void Dispatcher::IdleWhileNoCall(bool held) {
  if (!idle_) return;
  const auto has_work = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_ || !turns_.empty();
  };
  std::unique_lock<std::mutex> lock(mu_);
  bool go = held || (!stopping_ && turns_.empty());
  while (go) {
    idling_ = true;
    lock.unlock();
    const bool lent = idle_->Idle(has_work);
    lock.lock();
    idling_ = false;
    go = lent && !stopping_ && turns_.empty();
  }
}

void Dispatcher::Run() {
  bool held = false;  // idle_ acquired for the answer of the last call
  for (;;) {
    IdleWhileNoCall(held);
    held = false;
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
      job = TakeNext();
      if (!job) return;  // stopping
      calling_ = true;
    }
    const auto started = clock_();
    job->answer_ = Invoke(job->func_, job->envelope_, job->remote_addr_);
    // No call waits: this thread takes the HTTP loop before it hands the answer over,
    // and sends it itself, no other thread woken for it. Calls waiting are run first,
    // the HTTP thread answering meanwhile; an answer with a callback is sent by the
    // HTTP thread while this one waits for it.
    if (idle_ && !job->answer_.has_callback()) {
      bool last;
      {
        std::lock_guard<std::mutex> lock(mu_);
        last = !stopping_ && turns_.empty();
      }
      held = last && idle_->Acquire();
    }
    job->on_answer_(*job);
    {
      std::lock_guard<std::mutex> lock(mu_);
      calling_ = false;
      cv_.notify_all();
    }
    if (job->answer_.has_callback()) {
      std::function<void()> wait_sent;
      {
        std::unique_lock<std::mutex> lock(job->mu_);
        job->cv_.wait(lock, [&] { return job->completed_; });
        wait_sent = std::move(job->wait_sent_);
      }
      if (wait_sent) wait_sent();
      job->answer_.call->response.RunCallback();
    }
    const double ms = std::chrono::duration<double, std::milli>(clock_() - started).count();
    std::lock_guard<std::mutex> lock(mu_);
    mean_call_ms_ = 0.8 * mean_call_ms_ + 0.2 * ms;
  }
}

}  // namespace kolvhost
