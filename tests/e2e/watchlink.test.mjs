// SPDX-License-Identifier: Apache-2.0
// The switch watch and the WAN's link: a cable pulled and plugged in again during a
// watch, and a provider's MAC limit (a modem that learns a few MACs). The probe's
// DISCOVER counts like any frame: past the limit the set is refused before any switch,
// and a MAC that the probe got through holds its slot for the client. The limit meets
// the watch only after a revert, when the new MAC holds the slot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, colonOf, PC_MAC, ISP_NET, SIM_SKIP } from './harness.mjs';
import {
  setWatchS, wan, waitWan, switchIs, leasedOn, watchers, logCursor, logSince, revertedLines, LEASE_MS,
} from './watch.mjs';

const REDIRECT = { redirect: true, secure: false, port: '', auth_key: '', ip_list: [] };
const FLAPPED = '020000000e61';
const PAST_LIMIT = '020000000e62';
const REFUSED = '020000000e63'; // offered to the probe, NAKed to the client
const TIMEOUT = { skip: SIM_SKIP, timeout: 180000 };

let sim;
before(async () => {
  if (SIM_SKIP) return;
  sim = await startSim({ registered: [PC_MAC, FLAPPED, PAST_LIMIT, REFUSED] });
  await sim.ctl('isp-refuse-lease', REFUSED);
});
after(async () => { await sim?.stop(); });

const set = (mac) => sim.api('set', { ifname: 'eth0', enabled: true, mac });
const cloned = async () => (await sim.api('get', { ifname: 'eth0' })).data;

test('the WAN unplugged and plugged in during a watch: the lease on the new MAC comes, bound, no revert', TIMEOUT, async () => {
  // Long enough for the unplug, the provider's change and the plug within the watch.
  const WATCH_S = 30;
  await setWatchS(sim, WATCH_S);
  // Refused until the cable is out, so no lease comes before.
  await sim.ctl('isp-refuse-lease', FLAPPED);
  const cursor = await logCursor(sim);
  assert.deepEqual(await set(FLAPPED), { success: true, data: REDIRECT });
  await sim.ctl('wan-unplug');
  let plugged = false;
  try {
    const out = await waitWan(sim, 'the watch without a carrier',
      (s) => switchIs(FLAPPED, 'watching')(s) && !s.link.carrier, LEASE_MS);
    assert.equal(out.mac, FLAPPED);
    await sim.ctl('isp-serve-lease', FLAPPED);
    const st = await wan(sim);
    assert.deepEqual([st.last_switch.result, st.lease], ['watching', null], JSON.stringify(st));
    await sim.ctl('wan-plug');
    plugged = true;
  } finally {
    if (!plugged) await sim.ctl('wan-plug');
  }
  const st = await waitWan(sim, 'the switch bound', (s) => switchIs(FLAPPED, 'bound')(s) && leasedOn(FLAPPED)(s), LEASE_MS);
  assert.ok(st.last_switch.ended <= st.last_switch.deadline, JSON.stringify(st.last_switch));
  assert.ok(st.lease.address.startsWith(ISP_NET), st.lease.address);
  assert.deepEqual(await cloned(), { ifname: 'eth0', mac: FLAPPED, enabled: true });
  assert.deepEqual(revertedLines(await logSince(sim, cursor)), []);
  assert.equal(await watchers(sim), 0);
});

test('the provider\'s MAC limit reached: the probe\'s DISCOVER is dropped, so set is refused and nothing changes', TIMEOUT, async () => {
  const before = await waitWan(sim, 'the lease', leasedOn(FLAPPED), LEASE_MS);
  assert.match(await sim.ctl('isp-mac-limit', '1', '600'), /^the ISP serves at most 1 MAC per 600 s: /m);
  try {
    // The WAN's MAC takes the one slot (its own frame: a probe as that MAC).
    assert.ok(await sim.probe(FLAPPED), 'no offer to the WAN\'s MAC');
    assert.match(await sim.ctl('status'), new RegExp(`^ISP MAC limit: 1 MAC per 600 s; learned: ${colonOf(FLAPPED)} `, 'm'));
    const cursor = await logCursor(sim);
    assert.deepEqual(await set(PAST_LIMIT), { success: false, error: { code: 4300, detail: null } });
    const st = await wan(sim);
    assert.equal(st.mac, FLAPPED);
    assert.deepEqual(st.last_switch, before.last_switch, 'a switch was recorded');
    assert.deepEqual(st.lease, before.lease);
    assert.deepEqual(await cloned(), { ifname: 'eth0', mac: FLAPPED, enabled: true });
    assert.equal(await watchers(sim), 0);
    const lines = await logSince(sim, cursor);
    assert.ok(lines.some((l) => l.endsWith(`no DHCP offer for ${colonOf(PAST_LIMIT)} on eth0 within 3000 ms`)), lines.join('\n'));
    assert.match(await sim.ctl('status'),
      new RegExp(`^ISP MAC limit: 1 MAC per 600 s; learned: ${colonOf(FLAPPED)} \\(slot free in [\\dhms]+\\); frames dropped: [1-9]\\d*$`, 'm'));
  } finally {
    await sim.ctl('isp-mac-limit', 'off');
  }
});

test('a revert while the new MAC holds the modem\'s one slot: the old lease comes once the slot frees', TIMEOUT, async () => {
  const WATCH_S = 8;
  const WINDOW_S = 30; // past the watch: the old MAC waits for the slot
  await setWatchS(sim, WATCH_S);
  const old = (await waitWan(sim, 'the lease', leasedOn(FLAPPED), LEASE_MS)).lease;
  // Only the probe may take the slot: no IPv6 frame of the WAN (a router solicitation
  // after the last test's link changes) comes before it.
  const ipv6 = (on) => sim.exec('appliance', 'sh', '-c', `echo ${on ? 0 : 1} >/proc/sys/net/ipv6/conf/eth0/disable_ipv6`);
  await ipv6(false);
  await sim.ctl('isp-mac-limit', '1', String(WINDOW_S));
  try {
    const setAt = Date.now();
    // The probe's DISCOVER takes the free slot: the switch goes ahead, then the NAKs.
    assert.deepEqual(await set(REFUSED), { success: true, data: REDIRECT });
    const st = await waitWan(sim, 'the revert', switchIs(REFUSED, 'reverted'), WATCH_S * 1000 + LEASE_MS);
    assert.equal(st.mac, FLAPPED);
    assert.match(await sim.ctl('status'), new RegExp(`^ISP MAC limit: 1 MAC per 30 s; learned: ${colonOf(REFUSED)} `, 'm'));
    // The old MAC's frames are dropped until the slot frees, WINDOW_S after the probe's.
    const back = await waitWan(sim, 'the old lease', leasedOn(FLAPPED), WINDOW_S * 1000 + LEASE_MS);
    assert.ok(back.lease.obtained * 1000 >= setAt + (WINDOW_S - 1) * 1000,
      `a lease ${back.lease.obtained - setAt / 1000} s after the set, within the window`);
    assert.equal(back.lease.address, old.address);
    assert.deepEqual(await cloned(), { ifname: 'eth0', mac: FLAPPED, enabled: true });
  } finally {
    await sim.ctl('isp-mac-limit', 'off');
    await ipv6(true);
  }
});
