// SPDX-License-Identifier: Apache-2.0
// Power cuts and the switch watch: the emulator killed outright (kolv-sim SIGKILLed,
// so the kernel ends every process of the appliance at once), then booted on the same
// state. The boot (kolv-netctl boot) sets the stored MAC before the link comes up, and
// resumes a cut-off watch with the time left by the wall clock, or reverts it first
// when none is left: the ISP's log shows which MAC the first DISCOVER carried.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, waitFor, colonOf, dhcpLines, PC_MAC, SIM_SKIP } from './harness.mjs';
import {
  setWatchS, wan, waitWan, switchIs, leasedOn, watchers, logCursor, logSince, revertedLines,
  firstDiscover, decisionMs, LEASE_MS, SLACK_MS,
} from './watch.mjs';

const REDIRECT = { redirect: true, secure: false, port: '', auth_key: '', ip_list: [] };
const REFUSED = '020000000e71';
const TIMEOUT = { skip: SIM_SKIP, timeout: 240000 };

let sim;
before(async () => {
  if (SIM_SKIP) return;
  sim = await startSim({ registered: [PC_MAC, REFUSED] });
  await sim.ctl('isp-refuse-lease', REFUSED);
});
after(async () => { await sim?.stop(); });

const set = (mac) => sim.api('set', { ifname: 'eth0', enabled: true, mac });
const cloned = async () => (await sim.api('get', { ifname: 'eth0' })).data;
const mac = async () => (await sim.exec('appliance', 'cat', '/sys/class/net/eth0/address')).trim().replaceAll(':', '');

// The power cut and the boot: resolves to the ISP's log line from which on the boot's
// frames are logged, and how long the boot took (ms).
async function powerCut() {
  await sim.kill();
  const at = sim.ispLog().length;
  const start = Date.now();
  await sim.restart();
  return { at, bootMs: Date.now() - start };
}
const firstDiscoverAfter = (at) => waitFor('the first DISCOVER after the boot', () => firstDiscover(sim, at), LEASE_MS);

test('a power cut with the cloned MAC bound: the first DISCOVER after the boot carries it', TIMEOUT, async () => {
  await setWatchS(sim, 10);
  assert.deepEqual(await set(PC_MAC), { success: true, data: REDIRECT });
  const bound = await waitWan(sim, 'the switch bound', (s) => switchIs(PC_MAC, 'bound')(s) && leasedOn(PC_MAC)(s), decisionMs(10) + LEASE_MS);
  const { at } = await powerCut();
  assert.equal(await firstDiscoverAfter(at), PC_MAC);
  assert.equal(await mac(), PC_MAC);
  const st = await waitWan(sim, 'the lease after the boot', leasedOn(PC_MAC), LEASE_MS);
  assert.equal(st.lease.address, bound.lease.address);
  assert.deepEqual(st.last_switch, bound.last_switch, 'the boot changed the record of a decided switch');
  assert.equal(await watchers(sim), 0);
});

test('a power cut during a watch: the boot resumes it with the time left, then reverts; the old lease comes back', TIMEOUT, async (t) => {
  // Longer than the kill and the boot take, so that time is left.
  const WATCH_S = 45;
  await setWatchS(sim, WATCH_S);
  const old = (await waitWan(sim, 'the lease', leasedOn(PC_MAC), LEASE_MS)).lease;
  const cursor = await logCursor(sim);
  assert.deepEqual(await set(REFUSED), { success: true, data: REDIRECT });
  const sw = (await waitWan(sim, 'the watch', switchIs(REFUSED, 'watching'), LEASE_MS)).last_switch;
  const { at, bootMs } = await powerCut();
  assert.ok(Date.now() < sw.deadline * 1000, `the boot took ${bootMs} ms, past the watch's deadline`);
  // The boot set the switched-to MAC, and watches on.
  assert.equal(await firstDiscoverAfter(at), REFUSED);
  const lines = await logSince(sim, cursor);
  const resumed = lines.map((l) => l.match(new RegExp(`eth0: the power was cut during the watch of the switch to ${colonOf(REFUSED)}; ` +
    'resuming it for the (\\d+) s left$'))).find(Boolean);
  assert.ok(resumed, lines.join('\n'));
  assert.ok(Number(resumed[1]) >= 1 && Number(resumed[1]) < WATCH_S, resumed[0]);
  const during = await wan(sim);
  if (during.last_switch.result === 'watching') {
    assert.deepEqual(during.last_switch, sw);
    assert.equal(await watchers(sim), 1, 'switch watchers after the boot');
  } else {
    t.diagnostic('the resumed watch ended before its state was read: its record and watcher not checked');
  }

  const st = await waitWan(sim, 'the revert', switchIs(REFUSED, 'reverted'), sw.deadline * 1000 - Date.now() + SLACK_MS);
  assert.ok(st.last_switch.ended >= sw.deadline, `reverted before the deadline: ${JSON.stringify(st.last_switch)}`);
  assert.equal(st.last_switch.reason,
    `no DHCP lease for ${colonOf(REFUSED)} on eth0 within ${WATCH_S} s after the switch; reverted to ${colonOf(PC_MAC)}`);
  assert.equal(st.mac, PC_MAC);
  assert.deepEqual(await cloned(), { ifname: 'eth0', mac: PC_MAC, enabled: true });
  assert.equal(revertedLines(await logSince(sim, cursor)).length, 1);
  const back = await waitWan(sim, 'the old lease', leasedOn(PC_MAC), LEASE_MS);
  assert.equal(back.lease.address, old.address);
  const since = sim.ispLog().slice(at);
  assert.ok(dhcpLines(since, 'DHCPNAK', REFUSED).length > 0, 'no NAK of the resumed MAC');
  assert.ok(dhcpLines(since, 'DHCPACK', PC_MAC).length > 0, 'no ACK of the old MAC');
  assert.equal(await watchers(sim), 0);
});

test('a power cut during a watch with none of it left at the boot: reverted before the link comes up', TIMEOUT, async () => {
  // Long enough for the kill to come before the watcher decides.
  const WATCH_S = 15;
  await setWatchS(sim, WATCH_S);
  const old = (await waitWan(sim, 'the lease', leasedOn(PC_MAC), LEASE_MS)).lease;
  const cursor = await logCursor(sim);
  assert.deepEqual(await set(REFUSED), { success: true, data: REDIRECT });
  const sw = (await waitWan(sim, 'the watch', switchIs(REFUSED, 'watching'), LEASE_MS)).last_switch;
  await sim.kill();
  // Off until its deadline has passed.
  await waitFor('the deadline to pass', () => Date.now() > (sw.deadline + 1) * 1000,
    (sw.deadline + 1) * 1000 - Date.now() + SLACK_MS);
  const at = sim.ispLog().length;
  await sim.restart();
  assert.equal(await firstDiscoverAfter(at), PC_MAC);
  assert.deepEqual(dhcpLines(sim.ispLog().slice(at), 'DHCPDISCOVER', REFUSED), []);
  const st = await wan(sim);
  assert.equal(st.last_switch.result, 'reverted');
  assert.equal(st.last_switch.reason, `no DHCP lease for ${colonOf(REFUSED)} on eth0 within ${WATCH_S} s after ` +
    `the switch; reverted to ${colonOf(PC_MAC)} (the power was cut during the watch)`);
  assert.ok(st.last_switch.ended > sw.deadline, JSON.stringify(st.last_switch));
  assert.equal(st.mac, PC_MAC);
  assert.deepEqual(await cloned(), { ifname: 'eth0', mac: PC_MAC, enabled: true });
  const reverts = revertedLines(await logSince(sim, cursor));
  assert.equal(reverts.length, 1, reverts.join('\n'));
  assert.ok(reverts[0].endsWith(st.last_switch.reason), reverts[0]);
  const back = await waitWan(sim, 'the old lease', leasedOn(PC_MAC), LEASE_MS);
  assert.equal(back.lease.address, old.address);
  assert.equal(await watchers(sim), 0);
});
