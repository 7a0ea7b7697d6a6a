// SPDX-License-Identifier: Apache-2.0
// The host's one clock: steady time for every deadline, timeout and rate (dispatch,
// HTTP, sessions, the login throttle), injected where the server is built so that
// tests can move it.
#ifndef KOLV_HOST_CLOCK_H_
#define KOLV_HOST_CLOCK_H_

#include <chrono>
#include <functional>

namespace kolvhost {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

// The clock of a running host.
inline SteadyClock SystemSteadyClock() { return std::chrono::steady_clock::now; }

}  // namespace kolvhost

#endif  // KOLV_HOST_CLOCK_H_
