// SPDX-License-Identifier: Apache-2.0
// Fair shares of the connection slots among client addresses. A hostile client that
// opens connections and sends nothing (or trickles) must not lock others out: when an
// address is at its share, or all slots are taken, a new connection pushes out the
// longest-waiting idle connection of the address that holds most, instead of being
// refused.
#ifndef KOLV_HOST_CONN_SHARES_H_
#define KOLV_HOST_CONN_SHARES_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kolvhost {

class ConnectionShares {
 public:
  // `total` connections at once, at most `per_address` of them from one address.
  ConnectionShares(unsigned total, unsigned per_address)
      : total_(total), per_address_(per_address) {}

  struct Decision {
    bool admit = false;
    int evict_fd = -1;  // a connection to close to make room (its socket), or -1
  };

  // A connection from `address` asks to be taken. An idle connection ("waiting": no
  // request in progress) is pushed out: the address's own oldest when the address is
  // at its limit, else, when all slots are taken, the oldest of the address that holds
  // more than the newcomer's would. Otherwise it is refused. Slots whose connection is
  // being pushed out count until it has closed, bounded by a few spare ones.
  Decision Admit(const std::string& address);

  // The connection `id` (with socket `fd`) from `address` is open and waiting for its
  // first request.
  void Opened(uintptr_t id, int fd, const std::string& address);
  // It is busy with a request (false) or waits for the next one (true).
  void SetWaiting(uintptr_t id, bool waiting);
  void Closed(uintptr_t id);

  unsigned open() const;
  unsigned open_from(const std::string& address) const;
  // Connections pushed out so far.
  unsigned long long evicted() const { return evicted_; }

  static constexpr unsigned kSpare = 16;  // slots over `total` for those closing

 private:
  struct Conn {
    int fd;
    std::string address;
    bool waiting = true;
    bool evicting = false;
    uint64_t since = 0;  // when it began to wait (a sequence number)
  };
  struct Address {
    unsigned open = 0;
    unsigned evicting = 0;
    unsigned live() const { return open - evicting; }
  };
  // The longest-waiting idle connection of `address`, or end().
  std::map<uintptr_t, Conn>::iterator OldestWaiting(const std::string& address);
  int Evict(std::map<uintptr_t, Conn>::iterator it);

  const unsigned total_, per_address_;
  mutable std::mutex mu_;
  std::map<uintptr_t, Conn> conns_;
  std::map<std::string, Address> addresses_;
  unsigned open_ = 0, evicting_ = 0;
  uint64_t seq_ = 0;
  unsigned long long evicted_ = 0;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_CONN_SHARES_H_
