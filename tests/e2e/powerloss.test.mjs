// SPDX-License-Identifier: Apache-2.0
// Power loss during the deferred WAN switch, at a few points: during the probe, about
// when the answer leaves and the switch runs (some 50 to 70 ms after the request here),
// and after it (scripts/soak runs many random ones). Every outcome is one of the two
// settings; what is checked is that everything agrees with it after the reboot.
import { test } from 'node:test';
import { SIM_SKIP } from './harness.mjs';
import { powerLossTrial } from './powerloss.mjs';

for (const delayMs of [5, 55, 200]) {
  test(`killed whole ${delayMs} ms into the switch: the stored setting, the MAC and the lease agree`,
    { skip: SIM_SKIP, timeout: 180000 }, async () => {
      await powerLossTrial(delayMs);
    });
}
