// SPDX-License-Identifier: Apache-2.0
// Calling a module: one call in, one answer out, and the serialized dispatcher that
// runs calls one at a time with their callbacks in between.
#ifndef KOLV_HOST_DISPATCH_H_
#define KOLV_HOST_DISPATCH_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api_objects.h"
#include "clock.h"
#include "envelope.h"

namespace kolvhost {

// The request and response objects of one call, alive until its callback has run.
struct Call {
  Call(Json::Value params, std::string what)
      : request(std::move(params)), response(std::move(what)) {}
  HostRequest request;
  HostResponse response;
};

// What goes back to the client.
struct Answer {
  std::string body;            // the envelope
  int host_error = 0;          // the host's own error code (HostError); 0: the module answered
  int module_error = 0;        // the module's error code; 0: success (or a host error)
  unsigned retry_after_s = 0;  // a busy answer's: seconds after which to come back
  std::unique_ptr<Call> call;  // kept for the callback
  bool has_callback() const { return call != nullptr; }
};

// A host error answer.
Answer HostErrorAnswer(int code, const std::string& message);

// The busy answer (kErrBusy) that tells the client to come back after `seconds`.
Answer BusyAnswer(const std::string& why, unsigned seconds);

// Calls `func` for `envelope` and builds the answer. Sets REMOTE_ADDR to `remote_addr`
// first unless it is empty. The caller must serialize calls. A module exception
// becomes a host error; the module's reports after this returns are only logged.
Answer Invoke(APIEntryFunc func, const Envelope& envelope, const std::string& remote_addr);

// One request waiting for, or served by, the dispatcher.
class Job {
 public:
  Job(APIEntryFunc func, Envelope envelope, std::string remote_addr,
      std::function<void(Job&)> on_answer)
      : func_(func),
        envelope_(std::move(envelope)),
        remote_addr_(std::move(remote_addr)),
        on_answer_(std::move(on_answer)) {}

  // Valid once on_answer has been called.
  Answer& answer() { return answer_; }
  const Answer& answer() const { return answer_; }
  // No answer is to be sent: the host is stopping.
  bool dropped() const { return dropped_; }
  const std::string& remote_addr() const { return remote_addr_; }
  const Envelope& envelope() const { return envelope_; }
  // Set by on_answer when it has sent the answer itself (see the HTTP side).
  bool sent_directly() const { return sent_directly_; }
  void set_sent_directly() { sent_directly_ = true; }

  // The answer has been sent, or its sending failed. `wait_sent`, when given, runs on
  // the dispatcher thread before the callback and returns once what was sent has left
  // (a bounded wait of the caller's). Called for a job whose answer has a callback;
  // calls after the first are ignored.
  void Complete(std::function<void()> wait_sent = nullptr);

 private:
  friend class Dispatcher;
  APIEntryFunc func_;
  Envelope envelope_;
  std::string remote_addr_;
  std::function<void(Job&)> on_answer_;
  Answer answer_;
  bool dropped_ = false;
  bool sent_directly_ = false;
  SteadyTime queued_at_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool completed_ = false;
  std::function<void()> wait_sent_;
};

// What the dispatcher's thread does while no call waits: the HTTP side lends it its
// event loop, so that a call is run by the thread that read it and its answer is sent
// from there. The dispatcher knows nothing more of it.
class IdleWork {
 public:
  virtual ~IdleWork() = default;
  // Makes the calling thread the one that does the work (before the answer of the last
  // waiting call is handed over, so that handing it wakes no other thread), unless
  // another thread is doing it right now. False when not acquired or the work has
  // ended.
  virtual bool Acquire() = 0;
  // Does the work (acquiring it first if need be; once at least when acquired, for the
  // answer) until `has_work()` is true, then hands it back. False when the work has
  // ended (nothing was handed back).
  virtual bool Idle(const std::function<bool()>& has_work) = 0;
  // Makes a running Idle look at `has_work()` again soon; from any thread.
  virtual void Wake() = 0;
};

// Bounds of the dispatcher's queue.
struct QueueLimits {
  unsigned per_address = 8;     // calls waiting from one client address
  unsigned total = 32;          // calls waiting in all
  int wait_timeout_ms = 10000;  // a call not started within this is answered busy
};

// Runs jobs one at a time on a thread of its own. A job whose answer carries a
// callback holds the next one back until its answer has been sent (or failed), the
// wait given with Complete() has returned and the callback has run. Waiting jobs are
// taken in turn from each client address, so that one address's slow calls delay
// another's by one call at most; the queue is bounded per address and in all, and a
// job that waits too long is answered busy.
class Dispatcher {
 public:
  // `clock` times the queue's waits and the calls.
  explicit Dispatcher(QueueLimits limits = QueueLimits(), SteadyClock clock = SystemSteadyClock())
      : limits_(limits), clock_(std::move(clock)) {}
  ~Dispatcher();

  // Lends the dispatcher's thread to `idle` (it must outlive the dispatcher) while no
  // call waits. Before Start.
  void set_idle(IdleWork* idle) { idle_ = idle; }

  void Start();

  enum class SubmitResult { kQueued, kAddressFull, kFull, kStopping };

  // Queues a job; its on_answer runs (on the dispatcher thread, or on the thread that
  // expires it) once its answer is set. `on_queued` runs first, under the queue's lock,
  // only when the job is taken (the caller suspends the connection there). Otherwise
  // says why not; `retry_after_s` is then set for a full queue.
  SubmitResult Submit(std::shared_ptr<Job> job, const std::function<void()>& on_queued,
                      unsigned* retry_after_s);
  // As above without the hook (tests).
  bool Submit(std::shared_ptr<Job> job) {
    unsigned s = 0;
    return Submit(
               std::move(job), [] {}, &s) == SubmitResult::kQueued;
  }

  // Takes no more jobs: queued ones are dropped (their on_answer runs with dropped()
  // true). Returns once no module call is running; a pending callback still runs.
  void Stop();

  // Waits for the thread to end (after Stop, and after any pending job completed).
  void Join();

 private:
  void Run();
  void Expire();
  // With mu_ held: the next job in turn, or null.
  std::shared_ptr<Job> TakeNext();
  // With mu_ held: seconds until the queue has likely drained.
  unsigned RetryAfterLocked() const;

  // Lends the thread to idle_ while no call waits, and after a call whose answer it
  // acquired idle_ for (`held`).
  void IdleWhileNoCall(bool held);

  const QueueLimits limits_;
  const SteadyClock clock_;
  IdleWork* idle_ = nullptr;
  bool idling_ = false;  // the thread is lent to idle_
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable expiry_cv_;  // the expiry thread's own: its tick, and Stop
  std::map<std::string, std::deque<std::shared_ptr<Job>>> queues_;  // by address
  std::deque<std::string> turns_;  // addresses with waiting jobs, in their turn
  std::string last_;               // the address of the job taken last
  unsigned queued_ = 0;
  double mean_call_ms_ = 100;  // moving mean of a call with its callback
  bool stopping_ = false;
  bool calling_ = false;
  bool expiring_ = false;  // the expiry thread is answering jobs outside the lock
  std::thread thread_;
  std::thread expiry_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_DISPATCH_H_
