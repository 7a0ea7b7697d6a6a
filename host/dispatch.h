// Calling a module: one call in, one answer out, and the serialized dispatcher that
// runs calls one at a time with their callbacks in between.
#ifndef KOLV_HOST_DISPATCH_H_
#define KOLV_HOST_DISPATCH_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api_objects.h"
#include "envelope.h"

namespace kolvhost {

// The request and response objects of one call, alive until its callback has run.
struct Call {
  Call(Json::Value params, std::string what) : request(std::move(params)), response(std::move(what)) {}
  HostRequest request;
  HostResponse response;
};

// What goes back to the client.
struct Answer {
  int status = 200;  // HTTP status
  std::string body;  // the envelope
  bool callback = false;       // a callback is to run once the answer has gone
  std::unique_ptr<Call> call;  // kept for the callback
  bool has_callback() const { return callback; }
};

// A host error answer.
Answer HostErrorAnswer(int code, const std::string& message);

// Calls `func` for `envelope` and builds the answer. Sets REMOTE_ADDR to `remote_addr`
// first unless it is empty. The caller must serialize calls. A module exception
// becomes a host error; the module's reports after this returns are only logged.
Answer Invoke(APIEntryFunc func, const Envelope& envelope, const std::string& remote_addr);

// Waits until the kernel's send queue of socket `fd` is empty (all sent data
// acknowledged), the connection is gone, or `timeout_ms` has passed. Returns true
// when it drained.
bool WaitSendQueueDrained(int fd, int timeout_ms);

// One request waiting for, or served by, the dispatcher.
class Job {
 public:
  Job(APIEntryFunc func, Envelope envelope, std::string remote_addr,
      std::function<void()> on_answer)
      : func_(func), envelope_(std::move(envelope)), remote_addr_(std::move(remote_addr)),
        on_answer_(std::move(on_answer)) {}

  // Valid once on_answer has been called.
  Answer& answer() { return answer_; }
  bool dropped() const { return dropped_; }

  // The answer has been sent (`sent`) or its sending failed; `fd` is a duplicate of
  // the connection's socket for the drain wait, or -1. Called once, for a job whose
  // answer has a callback.
  void Complete(int fd);

 private:
  friend class Dispatcher;
  APIEntryFunc func_;
  Envelope envelope_;
  std::string remote_addr_;
  std::function<void()> on_answer_;
  Answer answer_;
  bool dropped_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool completed_ = false;
  int fd_ = -1;
};

// Runs jobs one at a time on a thread of its own. A job whose answer carries a
// callback holds the next one back until its answer has been sent (or failed), the
// socket has drained (bounded) and the callback has run.
class Dispatcher {
 public:
  explicit Dispatcher(int drain_timeout_ms) : drain_timeout_ms_(drain_timeout_ms) {}
  ~Dispatcher();

  void Start();

  // Queues a job; its on_answer runs on the dispatcher thread once its answer is set.
  // False when the dispatcher is stopping.
  bool Submit(std::shared_ptr<Job> job);

  // Takes no more jobs: queued ones are dropped (their on_answer runs with dropped()
  // true). Returns once no module call is running; a pending callback still runs.
  void Stop();

  // Waits for the thread to end (after Stop, and after any pending job completed).
  void Join();

 private:
  void Run();

  const int drain_timeout_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  bool calling_ = false;
  std::thread thread_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_DISPATCH_H_
