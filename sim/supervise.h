// SPDX-License-Identifier: Apache-2.0
// The supervisor of an emulator run: `kolv-sim-init supervise` (see supervise.cc).
#pragma once

namespace kolvsim {

// Runs `kolv-sim-init supervise [--stop-ms MS] -- BOOT [ARG]...` (argv[0] is
// "supervise"): the boot script BOOT as a child that asks for the parts, the parts
// watched until one ends or a signal comes, then the teardown. Returns the exit status
// of the run: 0 after a signal and a clean teardown, the boot's status when it failed,
// 1 when a part ended by itself or the teardown left something, 2 for bad arguments.
int Supervise(int argc, char** argv);

// Milliseconds of CLOCK_MONOTONIC, the clock of every wait of kolv-sim-init.
long long NowMs();

}  // namespace kolvsim
