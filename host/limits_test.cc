// SPDX-License-Identifier: Apache-2.0
// The host under floods: idle and slow connections from several addresses, calls that
// hold the dispatcher, half-closed requests, ambiguous framing and log floods. Each
// test runs kolv-webapid of its own with the test modules (testdata/).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "unique_fd.h"

namespace {

using kolv::UniqueFd;
using kolvtest::ConnectFd;
using kolvtest::HostProcess;
using kolvtest::HttpResponse;
using kolvtest::Post;
using kolvtest::PostRequest;
using kolvtest::ReadFile;
using kolvtest::ReadResponse;
using kolvtest::SendAll;
using kolvtest::TestHostCall;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;

std::string Sleep(int ms, const std::string& tag, const std::string& file = "") {
  std::string p = R"({"ms":)" + std::to_string(ms) + R"(,"tag":")" + tag + R"(")";
  if (!file.empty()) p += R"(,"file":")" + file + R"(")";
  return TestHostCall("sleep", p + "}");
}

// True when nothing arrives on `fd` within `ms`.
bool Silent(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

void ExpectCleanExit(HostProcess& host) {
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << host.log();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// 200 connections from four addresses, half of them idle, half sending a request a
// few bytes at a time: a client from a fifth address is answered every time, with
// the default limits and with small ones.
struct FloodCase {
  const char* name;
  std::vector<std::string> args;  // the host's limits
};

class ConnectionFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ConnectionFloodTest, FifthAddressIsAlwaysServed) {
  HostProcess host;
  std::vector<std::string> args = {"--modules", KOLV_TEST_MODULE_DIR};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ASSERT_TRUE(host.Start(args)) << host.log();
  const std::string req = PostRequest(host.port(), TestHostCall("echo"));
  std::vector<UniqueFd> flood(200);
  auto open_flood = [&](size_t k) {
    flood[k] = ConnectFd(host.port(), "127.0.0." + std::to_string(2 + k % 4));
    if (flood[k].valid() && k % 2)
      SendAll(flood[k].get(), req.substr(0, 10));  // slow: never completes
  };
  for (size_t k = 0; k < flood.size(); ++k) open_flood(k);
  usleep(200000);  // the host has taken (or refused) them all
  int served = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 20 && Clock::now() < give_up; ++i) {
    UniqueFd fd = ConnectFd(host.port(), "127.0.0.6");
    HttpResponse r;
    if (fd.valid() && SendAll(fd.get(), req)) r = ReadResponse(fd.get(), 5000);
    fd.reset();
    if (r.status == 200) ++served;
    // The flood goes on: the slow ones send another byte, and connections that the
    // host closed are opened again.
    for (size_t k = 0; k < flood.size(); ++k) {
      char byte;
      pollfd p{flood[k].get(), POLLIN, 0};
      if (!flood[k].valid()) {
        open_flood(k);
      } else if (poll(&p, 1, 0) > 0 && recv(flood[k].get(), &byte, 1, MSG_DONTWAIT) <= 0) {
        flood[k].reset();
        open_flood(k);
      } else if (k % 2) {
        send(flood[k].get(), "x", 1, MSG_NOSIGNAL);
      }
    }
  }
  EXPECT_EQ(served, 20) << host.log();
  for (UniqueFd& fd : flood) fd.reset();
  ExpectCleanExit(host);
}

INSTANTIATE_TEST_SUITE_P(Limits, ConnectionFloodTest,
                         ::testing::Values(FloodCase{.name = "Default", .args = {}},
                                           FloodCase{.name = "Small",
                                                     .args = {"--max-connections", "64",
                                                              "--max-connections-per-ip", "32"}}),
                         [](const ::testing::TestParamInfo<FloodCase>& i) {
                           return std::string(i.param.name);
                         });

// At its limit an address's new connection pushes out its own oldest idle one; when
// all of its connections are busy with calls, a new one is refused.
TEST(HostLimitsTest, AddressAtItsLimitGivesUpItsOldestIdleConnection) {
  HostProcess host;
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR, "--max-connections-per-ip", "4"}))
      << host.log();
  std::vector<UniqueFd> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(ConnectFd(host.port()));
    ASSERT_TRUE(held.back().valid());
    ASSERT_TRUE(SendAll(held.back().get(), PostRequest(host.port(), TestHostCall("echo"))));
    EXPECT_EQ(ReadResponse(held.back().get()).status, 200);  // kept alive, idle
  }
  EXPECT_EQ(Post(host.port(), TestHostCall("echo")).status, 200);
  EXPECT_TRUE(kolvtest::WaitClosed(held[0].get(), 5000)) << "the oldest idle connection stayed";
  for (size_t i = 1; i < held.size(); ++i)
    EXPECT_TRUE(Silent(held[i].get(), 100)) << "connection " << i;
  for (UniqueFd& fd : held) fd.reset();
  held.clear();

  // Four connections in calls (one running, three waiting): none of them is idle.
  std::vector<UniqueFd> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(ConnectFd(host.port()));
    ASSERT_TRUE(busy.back().valid());
    ASSERT_TRUE(
        SendAll(busy.back().get(), PostRequest(host.port(), Sleep(300, "b" + std::to_string(i)))));
  }
  usleep(100000);
  UniqueFd extra = ConnectFd(host.port());
  ASSERT_TRUE(extra.valid());
  SendAll(extra.get(), PostRequest(host.port(), TestHostCall("echo")));
  HttpResponse refused = ReadResponse(extra.get(), 5000);
  EXPECT_EQ(refused.status, 0) << "served although all slots of its address were busy";
  extra.reset();
  for (UniqueFd& fd : busy) {
    EXPECT_EQ(ReadResponse(fd.get()).status, 200);
    fd.reset();
  }
  EXPECT_EQ(Post(host.port(), TestHostCall("echo")).status, 200);
  ExpectCleanExit(host);
}

// Calls that hold the dispatcher (as a DHCP probe does for 3 s): the queue is bounded
// per address and in all, a full queue answers 503 with Retry-After at once, another
// address's call is taken next rather than after the whole queue, and a call that
// waits too long is answered 503 too. Calls answered busy are never made.
TEST(HostLimitsTest, DispatcherQueueIsBoundedAndFair) {
  kolvtest::TempDir dir;
  const std::string calls = dir.path() + "/calls";
  HostProcess host;
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR, "--max-queue-per-ip", "2",
                          "--max-queue", "3", "--queue-timeout", "60000"}))
      << host.log();
  const unsigned port = host.port();
  // From A: one running and two waiting; the fourth is refused.
  std::vector<UniqueFd> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(ConnectFd(port, "127.0.0.2"));
    ASSERT_TRUE(a.back().valid());
    ASSERT_TRUE(
        SendAll(a.back().get(), PostRequest(port, Sleep(800, "a" + std::to_string(i), calls))));
    usleep(50000);
  }
  UniqueFd a_over = ConnectFd(port, "127.0.0.2");
  ASSERT_TRUE(a_over.valid());
  ASSERT_TRUE(SendAll(a_over.get(), PostRequest(port, Sleep(0, "a-over", calls))));
  HttpResponse busy = ReadResponse(a_over.get(), 700);  // before the running call ends
  a_over.reset();
  EXPECT_EQ(busy.status, 503);
  EXPECT_THAT(busy.body, HasSubstr(R"("code":4011)"));
  ASSERT_TRUE(busy.headers.count("retry-after")) << busy.body;
  EXPECT_GE(std::stoi(busy.headers["retry-after"]), 1);

  // From B: taken as soon as the running call ends, before A's waiting ones.
  UniqueFd b = ConnectFd(port, "127.0.0.3");
  ASSERT_TRUE(b.valid());
  ASSERT_TRUE(SendAll(b.get(), PostRequest(port, Sleep(0, "b", calls))));
  // The total bound (3 waiting) is reached now: C is refused at once.
  UniqueFd c = ConnectFd(port, "127.0.0.4");
  ASSERT_TRUE(c.valid());
  ASSERT_TRUE(SendAll(c.get(), PostRequest(port, Sleep(0, "c", calls))));
  EXPECT_EQ(ReadResponse(c.get(), 700).status, 503);
  c.reset();

  EXPECT_EQ(ReadResponse(b.get(), 5000).status, 200);
  EXPECT_FALSE(Silent(a[0].get(), 0)) << "the first call of A had to end before B's";
  EXPECT_TRUE(Silent(a[2].get(), 0)) << "B waited behind all of A's calls";
  b.reset();
  for (UniqueFd& fd : a) {
    EXPECT_EQ(ReadResponse(fd.get(), 5000).status, 200);
    fd.reset();
  }
  EXPECT_EQ(ReadFile(calls), "called a0\ncalled b\ncalled a1\ncalled a2\n");
  ExpectCleanExit(host);
}

TEST(HostLimitsTest, CallThatWaitsTooLongIsAnsweredBusy) {
  kolvtest::TempDir dir;
  const std::string calls = dir.path() + "/calls";
  HostProcess host;
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR, "--queue-timeout", "500"}))
      << host.log();
  UniqueFd first = ConnectFd(host.port());
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(SendAll(first.get(), PostRequest(host.port(), Sleep(2000, "long", calls))));
  usleep(100000);
  UniqueFd second = ConnectFd(host.port());
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(SendAll(second.get(), PostRequest(host.port(), Sleep(0, "late", calls))));
  HttpResponse r = ReadResponse(second.get(), 1800);  // while the long call still runs
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.headers.count("retry-after"));
  EXPECT_EQ(ReadResponse(first.get(), 5000).status, 200);
  first.reset();
  second.reset();
  EXPECT_EQ(ReadFile(calls), "called long\n");
  EXPECT_THAT(host.log(), HasSubstr("not started within 500 ms: answered busy"));
  ExpectCleanExit(host);
}

// Clients that send their request and shut down their sending side (as `nc -N` does)
// while the call waits for its turn, or while the dispatcher is idle: each is answered,
// also when the call registers a callback, which then runs once.
TEST(HostLimitsTest, HalfClosedRequestsAreAnswered) {
  kolvtest::TempDir dir;
  const std::string calls = dir.path() + "/calls";
  HostProcess host;
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR})) << host.log();
  UniqueFd first = ConnectFd(host.port());
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(SendAll(first.get(), PostRequest(host.port(), Sleep(500, "first", calls))));
  usleep(100000);
  std::vector<UniqueFd> half;
  for (const std::string& body :
       {Sleep(0, "waiting", calls), TestHostCall("deferred", R"({"file":")" + calls + R"("})")}) {
    half.push_back(ConnectFd(host.port()));
    ASSERT_TRUE(half.back().valid());
    ASSERT_TRUE(SendAll(half.back().get(), PostRequest(host.port(), body)));
    shutdown(half.back().get(), SHUT_WR);
  }
  EXPECT_EQ(ReadResponse(first.get(), 5000).status, 200);
  HttpResponse waited = ReadResponse(half[0].get(), 5000);
  EXPECT_EQ(waited.status, 200) << host.log();
  EXPECT_EQ(waited.body, R"({"success":true,"data":{"tag":"waiting"}})");
  HttpResponse deferred = ReadResponse(half[1].get(), 5000);
  EXPECT_EQ(deferred.status, 200) << host.log();
  EXPECT_THAT(deferred.body, HasSubstr(R"("seq":1)"));
  for (UniqueFd& fd : half) fd.reset();
  first.reset();
  // The dispatcher idle: answered as well.
  UniqueFd idle = ConnectFd(host.port());
  ASSERT_TRUE(idle.valid());
  ASSERT_TRUE(SendAll(idle.get(), PostRequest(host.port(), Sleep(0, "idle", calls))));
  shutdown(idle.get(), SHUT_WR);
  EXPECT_EQ(ReadResponse(idle.get(), 5000).status, 200);
  idle.reset();
  kolvtest::WaitFor([&] { return ReadFile(calls).find("callback") != std::string::npos; }, 5000);
  const std::string all = ReadFile(calls);
  EXPECT_THAT(all, ::testing::StartsWith("called first\ncalled waiting\n"));
  EXPECT_EQ(Count(all, "callback"), 1u) << all;
  EXPECT_THAT(all, HasSubstr("called idle\n"));
  ExpectCleanExit(host);
}

// Framing that two parsers could read differently is refused with 400, the connection
// closed, and no call made.
TEST(HostLimitsTest, AmbiguousFramingIsRefused) {
  kolvtest::TempDir dir;
  const std::string calls = dir.path() + "/calls";
  HostProcess host;
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR})) << host.log();
  const std::string body = Sleep(0, "smuggled", calls);
  const std::string hostport = "127.0.0.1:" + std::to_string(host.port());
  const std::string head = "POST /webapi/entry HTTP/1.1\r\nContent-Type: application/json\r\n";
  const std::string len = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {.name = "two lengths",
       .request = head + "Host: " + hostport + "\r\n" + len + "Content-Length: 5\r\n\r\n" + body},
      {.name = "same length twice",
       .request = head + "Host: " + hostport + "\r\n" + len + len + "\r\n" + body},
      {.name = "two hosts",
       .request = head + "Host: " + hostport + "\r\nHost: other.example\r\n" + len + "\r\n" + body},
      {.name = "length and chunked",
       .request =
           head + "Host: " + hostport + "\r\n" + len + "Transfer-Encoding: chunked\r\n\r\n" + body},
      {.name = "static, two hosts",
       .request = "GET / HTTP/1.1\r\nHost: " + hostport + "\r\nHost: " + hostport + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const UniqueFd fd = ConnectFd(host.port());
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(SendAll(fd.get(), c.request));
    HttpResponse r = ReadResponse(fd.get(), 5000);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_THAT(r.body, HasSubstr(R"("code":4012)")) << c.name;
    EXPECT_TRUE(kolvtest::WaitClosed(fd.get(), 5000)) << c.name;
  }
  EXPECT_EQ(ReadFile(calls), "");
  EXPECT_EQ(Post(host.port(), TestHostCall("echo")).status, 200);
  ExpectCleanExit(host);
}

// A flood of refused requests costs a few log lines and a count.
TEST(HostLimitsTest, RepeatedLogLinesAreRateLimited) {
  HostProcess host;
  ASSERT_TRUE(host.Start({"--modules", KOLV_TEST_MODULE_DIR})) << host.log();
  for (int i = 0; i < 300; ++i) {
    HttpResponse r = kolvtest::Exchange(
        host.port(), PostRequest(host.port(), TestHostCall("echo"), "text/plain"));
    ASSERT_EQ(r.status, 415);
  }
  ExpectCleanExit(host);
  const std::string log = host.log();
  EXPECT_EQ(Count(log, "info: request from 127.0.0.1 refused: 4006"), 20u) << log.substr(0, 4000);
  EXPECT_THAT(log, HasSubstr("280 similar messages suppressed in the last"));
  EXPECT_THAT(log, HasSubstr("the last: request from 127.0.0.1 refused: 4006"));
}

// True once process `pid` is stopped (SIGSTOP): state T in /proc/PID/stat.
bool IsStopped(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// Bytes sent on `fd` that its peer has not acknowledged yet.
int Unacknowledged(int fd) {
  int queued = -1;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Many keep-alive connections from several addresses, each with a request that
// arrived while the host could not run: all are answered at once. The library drains
// its events 128 at a time and, when a batch is full, waits again with the timeout of
// the next idle connection, so a multiple of 128 ready connections stalled the host
// until a new event came; the host's own loop never waits while events are pending.
TEST(HostLimitsTest, ManyConnectionsWithRequestsPendingAreAllAnswered) {
  kolvtest::TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/www").c_str(), 0755), 0);
  FILE* file = std::fopen((dir.path() + "/www/a.txt").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("static\n", file);
  ASSERT_EQ(std::fclose(file), 0);
  HostProcess host;
  // Idle connections and requests are given all the time they could want: only the
  // host's own loop can keep an answer back.
  ASSERT_TRUE(
      host.Start({"--www", dir.path() + "/www", "--timeout", "3600", "--request-timeout", "3600"}))
      << host.log();
  const std::string get =
      "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) + "\r\n\r\n";
  constexpr int kConnections = 300, kAddresses = 16;
  std::vector<UniqueFd> fds;
  for (int k = 0; k < kConnections; ++k) {
    UniqueFd fd = ConnectFd(host.port(), "127.0.0." + std::to_string(1 + k % kAddresses));
    ASSERT_TRUE(fd.valid()) << "connection " << k << ": " << std::strerror(errno);
    fds.push_back(std::move(fd));
    ASSERT_TRUE(SendAll(fds.back().get(), get));
    ASSERT_EQ(ReadResponse(fds.back().get()).status, 200) << "connection " << k << "\n"
                                                          << host.log();
  }
  // Answers of requests sent on the first `n` connections while the host was stopped,
  // within `deadline`; how many came.
  auto answered = [&](int n, std::chrono::seconds deadline) {
    EXPECT_EQ(kill(host.pid(), SIGSTOP), 0);
    EXPECT_TRUE(kolvtest::WaitFor([&] { return IsStopped(host.pid()); }, 30000));
    for (int k = 0; k < n; ++k) EXPECT_TRUE(SendAll(fds[k].get(), get));
    // Every request is in the host's socket once the kernel acknowledged it.
    EXPECT_TRUE(kolvtest::WaitFor(
        [&] {
          for (int k = 0; k < n; ++k)
            if (Unacknowledged(fds[k].get()) != 0) return false;
          return true;
        },
        30000));
    EXPECT_EQ(kill(host.pid(), SIGCONT), 0);
    std::vector<std::string> got(static_cast<size_t>(n));
    int done = 0;
    const auto give_up = Clock::now() + deadline;
    while (done < n && Clock::now() < give_up) {
      std::vector<pollfd> p;
      for (int k = 0; k < n; ++k)
        if (got[k].find("static\n") == std::string::npos) p.push_back({fds[k].get(), POLLIN, 0});
      if (poll(p.data(), p.size(), 1000) <= 0) continue;
      for (const pollfd& q : p) {
        if (!q.revents) continue;
        const int k =
            static_cast<int>(std::find_if(fds.begin(), fds.end(),
                                          [&](const UniqueFd& fd) { return fd.get() == q.fd; }) -
                             fds.begin());
        char buf[4096];
        const ssize_t len = recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (len <= 0) return done;  // closed: never answered
        got[k].append(buf, static_cast<size_t>(len));
        if (got[k].find("static\n") != std::string::npos) ++done;
      }
    }
    return done;
  };
  // Two batches' worth (128, 256) and more (300); a loaded machine answers 300 tiny
  // files on loopback in well under a second, so a minute means a stalled host.
  for (int n : {128, 256, kConnections})
    ASSERT_EQ(answered(n, std::chrono::seconds(60)), n) << n << " requests pending\n" << host.log();
  for (UniqueFd& fd : fds) fd.reset();
  ExpectCleanExit(host);
}

}  // namespace
