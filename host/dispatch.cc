#include "dispatch.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "log.h"

namespace kolvhost {

Answer HostErrorAnswer(int code, const std::string& message) {
  Answer a;
  a.status = HostErrorStatus(code);
  a.body = ErrorBody(code, Json::Value(message));
  return a;
}

Answer Invoke(APIEntryFunc func, const Envelope& envelope, const std::string& remote_addr) {
  const std::string what = envelope.api + " v" + std::to_string(envelope.version) + " " + envelope.method;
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
  } else {
    Log(LOG_ERR, "%s: the module reported no outcome", what.c_str());
    answer = HostErrorAnswer(kErrNoOutcome, "the module reported no outcome");
  }
  r.Seal();
  if (r.has_callback()) {
    answer.callback = true;
    answer.call = std::move(call);
  }
  return answer;
}

bool WaitSendQueueDrained(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct tcp_info info {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE)
      return true;  // nothing left that could still be sent
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
}

void Job::Complete(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (completed_) {
    if (fd >= 0) close(fd);
    return;
  }
  completed_ = true;
  fd_ = fd;
  cv_.notify_all();
}

Dispatcher::~Dispatcher() {
  Stop();
  Join();
}

void Dispatcher::Start() { thread_ = std::thread([this] { Run(); }); }

bool Dispatcher::Submit(std::shared_ptr<Job> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  cv_.notify_all();
  return true;
}

void Dispatcher::Stop() {
  std::deque<std::shared_ptr<Job>> dropped;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !calling_; });
  }
  for (auto& job : dropped) {
    job->dropped_ = true;
    job->on_answer_();
  }
}

void Dispatcher::Join() {
  if (thread_.joinable()) thread_.join();
}

void Dispatcher::Run() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
      calling_ = true;
    }
    job->answer_ = Invoke(job->func_, job->envelope_, job->remote_addr_);
    const bool callback = job->answer_.has_callback();
    std::unique_ptr<Call> call = std::move(job->answer_.call);
    job->on_answer_();
    {
      std::lock_guard<std::mutex> lock(mu_);
      calling_ = false;
      cv_.notify_all();
    }
    if (!callback) continue;
    int fd;
    {
      std::unique_lock<std::mutex> lock(job->mu_);
      job->cv_.wait(lock, [&] { return job->completed_; });
      fd = job->fd_;
      job->fd_ = -1;
    }
    if (fd >= 0) {
      if (!WaitSendQueueDrained(fd, drain_timeout_ms_))
        Log(LOG_WARNING, "send queue not drained after %d ms; running the callback", drain_timeout_ms_);
      close(fd);
    }
    call->response.RunCallback();
  }
}

}  // namespace kolvhost
