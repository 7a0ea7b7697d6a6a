// SPDX-License-Identifier: Apache-2.0
// The switch watch in the emulator: after a deferred switch of the WAN a lease must
// come on the new MAC within switch_watch_s, else the previous MAC, setting and lease
// come back. A provider that offers to the probe and NAKs the client's request
// (isp-refuse-lease), a provider down during the watch, a new set during a watch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, colonOf, dhcpLines, PC_MAC, WAN_FACTORY_MAC, ISP_NET, SIM_SKIP } from './harness.mjs';
import {
  setWatchS, wan, waitWan, switchIs, leasedOn, watchers, logCursor, logSince, revertedLines,
  decisionMs, LEASE_MS,
} from './watch.mjs';

const REDIRECT = { redirect: true, secure: false, port: '', auth_key: '', ip_list: [] };
const REFUSED = '020000000e51'; // offered to the probe, NAKed to the client
const REFUSED_2 = '020000000e52';
const SERVED = '020000000e53';
const TIMEOUT = { skip: SIM_SKIP, timeout: 180000 };

let sim;
before(async () => {
  if (SIM_SKIP) return;
  sim = await startSim({ registered: [PC_MAC] });
  for (const mac of [REFUSED, REFUSED_2, SERVED]) await sim.ctl('isp-register', mac);
  for (const mac of [REFUSED, REFUSED_2]) await sim.ctl('isp-refuse-lease', mac);
});
after(async () => { await sim?.stop(); });

const set = (mac) => sim.api('set', { ifname: 'eth0', enabled: true, mac });
const cloned = async () => (await sim.api('get', { ifname: 'eth0' })).data;
const reason = (to, s, from) =>
  `no DHCP lease for ${colonOf(to)} on eth0 within ${s} s after the switch; reverted to ${colonOf(from)}`;
const bound = (to) => new RegExp(`^lease ${ISP_NET.replaceAll('.', '\\.')}\\d+ for ${colonOf(to)} on eth0 after \\d+ s$`);

test('a switch that gets its lease: watched, then bound, and no watcher is left', TIMEOUT, async () => {
  const WATCH_S = 10;
  await setWatchS(sim, WATCH_S);
  assert.deepEqual(await set(PC_MAC), { success: true, data: REDIRECT });
  const st = await waitWan(sim, 'the switch bound with a lease', (s) => switchIs(PC_MAC, 'bound')(s) && leasedOn(PC_MAC)(s),
    decisionMs(WATCH_S) + LEASE_MS);
  const sw = st.last_switch;
  assert.equal(sw.from, WAN_FACTORY_MAC);
  assert.equal(sw.deadline - sw.started, WATCH_S);
  assert.ok(sw.ended >= sw.started && sw.ended <= sw.deadline, JSON.stringify(sw));
  assert.match(sw.reason, bound(PC_MAC));
  assert.ok(sw.reason.startsWith(`lease ${st.lease.address} `), `${sw.reason} / ${st.lease.address}`);
  assert.equal(await watchers(sim), 0);
});

test('a provider that NAKs the new MAC: watching, then the previous MAC, setting and lease are back, logged once', TIMEOUT, async (t) => {
  const WATCH_S = 10;
  await setWatchS(sim, WATCH_S);
  const old = (await waitWan(sim, 'the lease on the cloned MAC', leasedOn(PC_MAC), LEASE_MS)).lease;
  const cursor = await logCursor(sim);
  const ispAt = sim.ispLog().length;
  // The probe is offered an address: the switch goes ahead.
  assert.deepEqual(await set(REFUSED), { success: true, data: REDIRECT });
  const watching = await waitWan(sim, 'the watch', switchIs(REFUSED, 'watching'), LEASE_MS);
  const sw = watching.last_switch;
  assert.deepEqual([sw.from, sw.ended, sw.reason, sw.deadline - sw.started], [PC_MAC, null, '', WATCH_S]);
  assert.equal(watching.mac, REFUSED);
  assert.deepEqual(await cloned(), { ifname: 'eth0', mac: REFUSED, enabled: true });
  // What the appliance and the emulator show meanwhile (unless it ended already).
  const out = await sim.ctl('status');
  const info = await sim.exec('appliance', '/run/kolv-sim/kolv-netctl', 'switch', 'eth0');
  const count = await watchers(sim);
  if ((await wan(sim)).last_switch.result === 'watching') {
    assert.match(out, new RegExp(`^last MAC switch:\n {2}eth0: ${colonOf(PC_MAC)} -> ${colonOf(REFUSED)}, ` +
      'waiting for the provider\'s lease \\(gives up \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(in 0m \\d\\ds\\)\\)$', 'm'));
    assert.match(info, new RegExp(`^result=watching\nfrom=${colonOf(PC_MAC)}\nto=${colonOf(REFUSED)}\n` +
      `started=${sw.started}\ndeadline=${sw.deadline}\nended=0\nreason=\n$`));
    assert.equal(count, 1, 'switch watchers');
  } else {
    t.diagnostic('the watch ended before its state was read: its status and watcher not checked');
  }

  const st = await waitWan(sim, 'the revert', switchIs(REFUSED, 'reverted'), decisionMs(WATCH_S));
  const done = st.last_switch;
  assert.equal(done.reason, reason(REFUSED, WATCH_S, PC_MAC));
  assert.ok(done.ended >= done.deadline, JSON.stringify(done));
  assert.equal(st.mac, PC_MAC);
  assert.deepEqual(await cloned(), { ifname: 'eth0', mac: PC_MAC, enabled: true });
  const reverts = revertedLines(await logSince(sim, cursor));
  assert.equal(reverts.length, 1, reverts.join('\n'));
  assert.match(reverts[0], / daemon\.warn kolv-netctl\[\d+\]: /);
  assert.ok(reverts[0].endsWith(`: ${done.reason}`), reverts[0]);

  // The old lease comes back: the client, restarted on the old MAC, asks again.
  const back = await waitWan(sim, 'the old lease', leasedOn(PC_MAC), LEASE_MS);
  assert.equal(back.lease.address, old.address);
  const since = sim.ispLog().slice(ispAt);
  const lastNak = since.lastIndexOf(dhcpLines(since, 'DHCPNAK', REFUSED).at(-1));
  assert.ok(lastNak >= 0, 'no NAK of the refused MAC');
  const after = since.slice(lastNak);
  for (const kind of ['DHCPREQUEST', 'DHCPACK']) {
    assert.ok(dhcpLines(after, kind, PC_MAC).some((l) => l.includes(` ${old.address} `)),
      `no ${kind} of ${old.address} for ${colonOf(PC_MAC)} after the revert`);
  }
  assert.deepEqual(dhcpLines(since, 'DHCPACK', REFUSED), []);
  assert.match(await sim.ctl('status'), new RegExp(`^ {2}eth0: ${colonOf(PC_MAC)} -> ${colonOf(REFUSED)}, reverted ` +
    `\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+m \\d\\ds ago\\): ${done.reason}$`, 'm'));
  assert.equal(await watchers(sim), 0);
});

test('the provider down during the watch: the revert comes all the same, the old lease once it is up', TIMEOUT, async () => {
  // Long enough for isp-down to come before the deadline.
  const WATCH_S = 15;
  await setWatchS(sim, WATCH_S);
  const old = (await waitWan(sim, 'the lease on the cloned MAC', leasedOn(PC_MAC), LEASE_MS)).lease;
  const cursor = await logCursor(sim);
  assert.deepEqual(await set(REFUSED_2), { success: true, data: REDIRECT });
  await waitWan(sim, 'the watch', switchIs(REFUSED_2, 'watching'), LEASE_MS);
  await sim.ctl('isp-down');
  const downAt = Date.now();
  try {
    const st = await waitWan(sim, 'the revert', switchIs(REFUSED_2, 'reverted'), decisionMs(WATCH_S));
    assert.ok(st.last_switch.ended * 1000 > downAt - 1000, `reverted before the provider went down: ${JSON.stringify(st.last_switch)}`);
    assert.equal(st.last_switch.reason, reason(REFUSED_2, WATCH_S, PC_MAC));
    assert.equal(st.mac, PC_MAC);
    assert.deepEqual([st.lease, st.ipv4], [null, null], 'a lease while the provider is down');
    assert.deepEqual(await cloned(), { ifname: 'eth0', mac: PC_MAC, enabled: true });
    assert.match(await sim.ctl('status'), /^ISP DHCP server: down /m);
    assert.equal(revertedLines(await logSince(sim, cursor)).length, 1);
  } finally {
    await sim.ctl('isp-up');
  }
  const back = await waitWan(sim, 'the old lease', leasedOn(PC_MAC), LEASE_MS);
  assert.equal(back.lease.address, old.address);
  assert.equal(back.last_switch.result, 'reverted');
  assert.equal(revertedLines(await logSince(sim, cursor)).length, 1);
});

test('a new set during a watch replaces it: one watcher, the new switch bound, the first MAC never reverted to', TIMEOUT, async () => {
  // Long: the second set comes during the first watch.
  const WATCH_S = 30;
  await setWatchS(sim, WATCH_S);
  await waitWan(sim, 'the lease on the cloned MAC', leasedOn(PC_MAC), LEASE_MS);
  await sim.ctl('isp-refuse-lease', SERVED); // until the watch of the second switch runs
  const cursor = await logCursor(sim);
  assert.deepEqual(await set(REFUSED), { success: true, data: REDIRECT });
  const first = (await waitWan(sim, 'the first watch', switchIs(REFUSED, 'watching'), LEASE_MS)).last_switch;
  assert.deepEqual(await set(SERVED), { success: true, data: REDIRECT });
  const second = (await waitWan(sim, 'the second watch', switchIs(SERVED, 'watching'), LEASE_MS)).last_switch;
  // It goes back to what was confirmed last, not to the MAC that was being watched.
  assert.equal(second.from, PC_MAC);
  assert.ok(second.started >= first.started, JSON.stringify({ first, second }));
  assert.equal(second.deadline - second.started, WATCH_S);
  assert.equal(await watchers(sim), 1, 'switch watchers');

  await sim.ctl('isp-serve-lease', SERVED);
  const st = await waitWan(sim, 'the second switch bound', (s) => switchIs(SERVED, 'bound')(s) && leasedOn(SERVED)(s), LEASE_MS);
  assert.match(st.last_switch.reason, bound(SERVED));
  assert.deepEqual(await cloned(), { ifname: 'eth0', mac: SERVED, enabled: true });
  assert.equal(await watchers(sim), 0);
  const lines = await logSince(sim, cursor);
  assert.deepEqual(revertedLines(lines), []);
  assert.ok(lines.some((l) => l.endsWith(`eth0: a new setting during the watch of the switch to ${colonOf(REFUSED)}: ` +
    `that watch ends; a revert returns to ${colonOf(PC_MAC)}`)), lines.join('\n'));
});

test('a new set during a watch back to where it began ends that watch, as reverted by the setting: no watcher, no revert to do', TIMEOUT, async () => {
  const WATCH_S = 30;
  await setWatchS(sim, WATCH_S);
  const old = (await waitWan(sim, 'the lease', leasedOn(SERVED), LEASE_MS)).lease;
  const cursor = await logCursor(sim);
  assert.deepEqual(await set(REFUSED), { success: true, data: REDIRECT });
  await waitWan(sim, 'the watch', switchIs(REFUSED, 'watching'), LEASE_MS);
  assert.deepEqual(await set(SERVED), { success: true, data: REDIRECT });
  const st = await waitWan(sim, 'the watch ended', switchIs(REFUSED, 'reverted'), LEASE_MS);
  assert.equal(st.last_switch.reason,
    `a new setting on eth0 returned to ${colonOf(SERVED)} before a lease came for ${colonOf(REFUSED)}`);
  assert.equal(st.last_switch.from, SERVED);
  assert.equal(await watchers(sim), 0);
  const back = await waitWan(sim, 'the lease back', leasedOn(SERVED), LEASE_MS);
  assert.equal(back.lease.address, old.address);
  assert.deepEqual(revertedLines(await logSince(sim, cursor)), []);
});
