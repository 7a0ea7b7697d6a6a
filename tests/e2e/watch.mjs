// SPDX-License-Identifier: Apache-2.0
// What the tests of the switch watch (watch*.test.mjs, the browser's) share: the
// watch's length in the appliance's configuration, the WAN's status and last switch,
// the watchers running, the appliance's log after a cursor, the ISP's DISCOVERs.
import assert from 'node:assert/strict';
import { waitFor, macOf, STATUS_API } from './harness.mjs';

// The WAN's DHCP client (udhcpc -t 3 -T 1 -A 5): rounds of three DISCOVERs a second
// apart, then 5 s of rest; 3 s after a NAK.
const CLIENT_ROUND_MS = 8000;
// Beyond the client's own timing: the steps of a revert, a start, a loaded machine.
export const SLACK_MS = 20000;
// A lease once the provider serves: a few of the client's rounds.
export const LEASE_MS = 3 * CLIENT_ROUND_MS + SLACK_MS;
// A decision of a watch of `s` seconds that began now: its deadline, then the revert.
export const decisionMs = (s) => s * 1000 + SLACK_MS;

// Sets switch_watch_s in the appliance's /etc/kolvnet.conf (the first line of a key
// counts, so any other goes), replacing the file whole: the library reads it at each
// call.
export async function setWatchS(sim, s) {
  await sim.exec('appliance', 'sh', '-c',
    '{ grep -v "^switch_watch_s=" /etc/kolvnet.conf; echo "switch_watch_s=\\"$1\\""; } >/etc/kolvnet.conf.new' +
    ' && mv /etc/kolvnet.conf.new /etc/kolvnet.conf', '_', String(s));
}

// The WAN's status (KOLV.Core.Network.Status get).
export async function wan(sim) {
  const r = await sim.api('get', { ifname: 'eth0' }, STATUS_API);
  assert.equal(r.success, true, JSON.stringify(r));
  return r.data;
}

// Polls the WAN's status until `done(status)` holds: that status.
export function waitWan(sim, what, done, ms) {
  return waitFor(what, async () => {
    const st = await wan(sim);
    return done(st) && st;
  }, ms, 250);
}

// The last switch to `to` with `result`, and a lease on `to` when `leased`.
export const switchIs = (to, result) => (st) => st.last_switch?.to === to && st.last_switch.result === result;
export const leasedOn = (mac) => (st) => st.mac === mac && st.lease !== null && st.ipv4?.address === st.lease.address;

// The switch watchers that run in the appliance (`kolv-netctl watch`).
export async function watchers(sim) {
  try {
    return Number(await sim.exec('appliance', 'pgrep', '-c', '-f', 'kolv-netctl watch eth0'));
  } catch (e) {
    if (e.code === 1) return 0; // none
    throw e;
  }
}

// The end of the appliance's log now, to read what comes after it.
export async function logCursor(sim) {
  const r = await sim.api('log', { limit: 0 }, STATUS_API);
  assert.equal(r.success, true, JSON.stringify(r));
  return r.data.cursor;
}

// The appliance's log lines after `cursor`, all of them (none lost to a rotation).
export async function logSince(sim, cursor) {
  const r = await sim.api('log', { cursor, limit: 1000 }, STATUS_API);
  assert.equal(r.success, true, JSON.stringify(r));
  assert.deepEqual([r.data.gap, r.data.truncated], [false, false], 'lines of the log lost');
  return r.data.lines;
}

// The lines that tell of a revert.
export const revertedLines = (lines) => lines.filter((l) => /\breverted\b/.test(l));

// The MAC of the first DHCPDISCOVER in the ISP's log after line `at`, or undefined.
export function firstDiscover(sim, at) {
  for (const l of sim.ispLog().slice(at)) {
    const m = l.match(/ DHCPDISCOVER\(eth0\) ([0-9a-f:]{17})\b/);
    if (m) return macOf(m[1]);
  }
  return undefined;
}
