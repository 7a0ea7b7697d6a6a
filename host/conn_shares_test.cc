// SPDX-License-Identifier: Apache-2.0
// Fair shares of connection slots: who is taken, who is pushed out, who is refused.
#include "conn_shares.h"

#include <gtest/gtest.h>

namespace {

using kolvhost::ConnectionShares;

// Opens a connection as the server does: asks, then notes it open. Returns the socket
// to close to make room (-1: none), or -2 when refused.
struct Server {
  explicit Server(unsigned total, unsigned per) : shares(total, per) {}
  int Open(const std::string& addr, uintptr_t id) {
    const ConnectionShares::Decision d = shares.Admit(addr);
    if (!d.admit) return -2;
    shares.Opened(id, static_cast<int>(id), addr);
    return d.evict_fd;
  }
  ConnectionShares shares;
};

TEST(ConnectionSharesTest, AddressAtItsLimitPushesOutItsOwnOldestIdle) {
  Server s(100, 3);
  EXPECT_EQ(s.Open("a", 1), -1);
  EXPECT_EQ(s.Open("a", 2), -1);
  EXPECT_EQ(s.Open("a", 3), -1);
  s.shares.SetWaiting(1, false);  // 1 is busy with a request
  EXPECT_EQ(s.Open("a", 4), 2);   // 2 has waited longest of the idle ones
  EXPECT_EQ(s.Open("a", 5), 3);   // 2 is still closing: the next is 3
  s.shares.SetWaiting(4, false);
  s.shares.SetWaiting(5, false);
  EXPECT_EQ(s.Open("a", 6), -2);  // all busy: refused
  s.shares.Closed(2);
  s.shares.Closed(3);
  EXPECT_EQ(s.shares.open_from("a"), 3u);
  s.shares.SetWaiting(1, true);  // 1 answered: idle again, and the newest idle
  EXPECT_EQ(s.Open("a", 7), 1);
  EXPECT_EQ(s.Open("b", 8), -1) << "another address is not affected";
}

TEST(ConnectionSharesTest, FullHostTakesFromTheAddressHoldingMost) {
  Server s(6, 6);
  for (uintptr_t id = 1; id <= 5; ++id) EXPECT_EQ(s.Open("flood", id), -1);
  EXPECT_EQ(s.Open("other", 6), -1);
  // Full: a newcomer pushes out the flood's oldest idle connection.
  EXPECT_EQ(s.Open("new", 7), 1);
  EXPECT_EQ(s.Open("new", 8), 2);
  // Now flood holds 3, new 2: one more would only turn the tables.
  EXPECT_EQ(s.Open("new", 9), -2) << "new would hold more than flood";
  EXPECT_EQ(s.Open("flood", 10), -2) << "flood may not take back from others";
  EXPECT_EQ(s.shares.evicted(), 2u);
}

TEST(ConnectionSharesTest, ClosingConnectionsAreBoundedBySpareSlots) {
  Server s(1, 1);
  EXPECT_EQ(s.Open("a", 1), -1);
  uintptr_t id = 2;
  // Each newcomer pushes out the last one, which never closes here.
  for (unsigned i = 0; i < ConnectionShares::kSpare; ++i, ++id)
    EXPECT_EQ(s.Open("a", id), static_cast<int>(id - 1));
  EXPECT_EQ(s.Open("a", id), -2) << "more connections than the slots and the spare ones";
  for (uintptr_t k = 1; k < id; ++k) s.shares.Closed(k);
  EXPECT_EQ(s.shares.open(), 0u);
  EXPECT_EQ(s.Open("a", 100), -1);
}

}  // namespace
