// SPDX-License-Identifier: Apache-2.0
// The event loop that drives libmicrohttpd: the host's HTTP thread runs the library,
// and the dispatcher's thread runs it while no call waits, so that a call is taken on
// the thread that read it and its answer leaves from there, without a thread between.
#ifndef KOLV_HOST_HTTP_LOOP_H_
#define KOLV_HOST_HTTP_LOOP_H_

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch.h"
#include "unique_fd.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kolvhost {

// One thread at a time runs the library (MHD_run, which never blocks), between waits
// for its epoll descriptor in a set of that thread's own. The library's descriptor
// (and the wake-up of a resumed connection) is in one set at a time: the HTTP
// thread's, or the dispatcher's while it polls; so a thread that does not poll is not
// woken by a request, and a hand-over wakes nobody. The library's own loop
// (MHD_USE_INTERNAL_POLLING_THREAD) is not used: when a batch of 128 events is full it
// waits again with the timeout of the next idle connection, keeping the events it has
// read unanswered until a new one comes.
//
// The dispatcher's thread takes the library before it resumes a call's connection,
// unless the HTTP thread is in it (and so awake to see the resumed connection), and
// sends the answer itself; while it runs a call, the HTTP thread polls.
class HttpLoop : public IdleWork {
 public:
  HttpLoop() = default;
  ~HttpLoop() override;
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  // Starts the HTTP thread on `daemon` (started with MHD_USE_EPOLL and no thread of its
  // own). Returns 0, or -1 with `error` set.
  int Start(MHD_Daemon* daemon, std::string* error);

  // MHD_resume_connection, and the thread that runs the library is woken to go on with
  // `c` (the library has no wake-up of its own without its thread); from any thread.
  void Resume(MHD_Connection* c);

  // Runs `f` while no thread is in the library.
  void WithLibrary(const std::function<void()>& f);

  // No thread runs the library from now on; joins the HTTP thread. The daemon can then
  // be stopped.
  void Stop();

  // IdleWork, on the dispatcher's thread.
  bool Acquire() override;
  bool Idle(const std::function<bool()>& has_work) override;
  void Wake() override;

 private:
  void Run();
  // With mu_ held: the library's descriptor into the set of `who` (0 the HTTP thread,
  // 1 the dispatcher).
  void MoveTo(int who);
  // With mu_ held: how long the library may wait, in ms (-1: no limit).
  int TimeoutLocked() const;

  MHD_Daemon* daemon_ = nullptr;
  int mhd_fd_ = -1;         // the library's epoll descriptor (the library's own)
  kolv::UniqueFd set_[2];   // epoll sets of the HTTP thread and of the dispatcher
  kolv::UniqueFd wake_[2];  // an eventfd in each
  kolv::UniqueFd timer_;    // the HTTP thread's timeout while the dispatcher polled
  kolv::UniqueFd resumed_;  // an eventfd written on Resume: with mhd_fd_ in one set
  std::mutex mu_;           // held while in the library and while its owner changes
  int owner_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_HTTP_LOOP_H_
