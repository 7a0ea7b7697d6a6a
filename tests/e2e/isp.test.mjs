// SPDX-License-Identifier: Apache-2.0
// The emulated provider's behaviours (kolv-sim ctl isp-*) against the appliance: its
// DHCP probe (the DISCOVER of a `set`) and a real client (the WAN's udhcpc).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startSim, waitFor, colonOf, dhcpLines, PC_MAC, WAN_FACTORY_MAC, ISP_NET, STATUS_API, SIM_SKIP,
} from './harness.mjs';

const LEASE_S = 120; // dnsmasq's shortest: the WAN renews within a test
const UNSERVED = '020000000e31';
const CLIENT_MS = 30000; // the WAN's client to try again after a NAK (3 s) and ask

let sim;
before(async () => {
  if (!SIM_SKIP) sim = await startSim({ registered: [PC_MAC, WAN_FACTORY_MAC], leaseS: LEASE_S });
});
after(async () => { await sim?.stop(); });

const wan = async () => (await sim.api('get', { ifname: 'eth0' }, STATUS_API)).data;
const count = (kind, mac) => dhcpLines(sim.ispLog(), kind, mac).length;

// Each command refused with its one line, nothing changed.
async function refusals(cases) {
  for (const [args, message] of cases) {
    await assert.rejects(sim.ctl(...args), (e) => {
      assert.match(e.message.split('\n').find((l) => l.startsWith('kolv-sim: ')) ?? e.message, message, args.join(' '));
      return true;
    });
  }
}

test('isp-refuse-lease: the probe is offered an address, the WAN\'s client is NAKed; isp-serve-lease lets it have its lease', { skip: SIM_SKIP }, async () => {
  await refusals([
    [['isp-refuse-lease'], /^kolv-sim: isp-refuse-lease MAC$/],
    [['isp-refuse-lease', 'xyz'], /^kolv-sim: "xyz" is not a MAC address$/],
    [['isp-refuse-lease', '01:00:5e:00:00:01'], /^kolv-sim: 01:00:5e:00:00:01 is not a unicast MAC address/],
    [['isp-serve-lease', UNSERVED], /^kolv-sim: the ISP does not refuse the leases of 02:00:00:00:0e:31 \(refused: none\)$/],
  ]);
  assert.match(await sim.ctl('isp-refuse-lease', PC_MAC),
    /^the ISP offers 02:6b:6f:00:00:a1 an address and refuses \(NAK\) its requests; refused: 02:6b:6f:00:00:a1$/m);
  await refusals([[['isp-refuse-lease', PC_MAC], /^kolv-sim: the ISP refuses the leases of 02:6b:6f:00:00:a1 already$/]]);
  // A refused MAC's DISCOVER is answered, registered or not.
  assert.ok((await sim.probe(PC_MAC))?.startsWith(ISP_NET), 'no offer to the refused MAC');
  assert.equal(await sim.probe(UNSERVED), null);
  await sim.ctl('isp-refuse-lease', UNSERVED);
  assert.ok((await sim.probe(UNSERVED))?.startsWith(ISP_NET), 'no offer to a refused MAC that is not registered');
  assert.match(await sim.ctl('status'), /^ISP refuses leases to: 02:6b:6f:00:00:a1 02:00:00:00:0e:31$/m);

  // So the switch goes ahead, and the WAN's client, as that MAC, is offered an address
  // and NAKed each time it asks for it.
  const naks = count('DHCPNAK', PC_MAC);
  const acks = count('DHCPACK', PC_MAC);
  const r = await sim.api('set', { ifname: 'eth0', enabled: true, mac: PC_MAC });
  assert.equal(r.success, true, JSON.stringify(r));
  await waitFor('two NAKs of the WAN\'s requests', () => count('DHCPNAK', PC_MAC) >= naks + 2, 2 * CLIENT_MS);
  for (const l of dhcpLines(sim.ispLog(), 'DHCPNAK', PC_MAC).slice(naks)) assert.match(l, / wrong network$/);
  assert.equal(count('DHCPACK', PC_MAC), acks);
  const refused = await wan();
  assert.equal(refused.mac, PC_MAC);
  assert.deepEqual([refused.ipv4, refused.lease], [null, null]);

  // Served again: the client's next try gets the lease.
  assert.match(await sim.ctl('isp-serve-lease', PC_MAC),
    /^the ISP no longer refuses the leases of 02:6b:6f:00:00:a1: it serves it \(registered\)$/m);
  const leased = await waitFor('the WAN\'s lease', async () => (await wan()).lease, CLIENT_MS, 250);
  assert.ok(leased.address.startsWith(ISP_NET), leased.address);
  assert.match(await sim.ctl('isp-serve-lease', UNSERVED),
    /^the ISP no longer refuses the leases of 02:00:00:00:0e:31: it ignores it \(not registered\)$/m);
  assert.equal(await sim.probe(UNSERVED), null);
  assert.match(await sim.ctl('status'), /^ISP refuses leases to: none$/m);
});

test('isp-down: no offer, the leases kept; isp-up: offers again, and the WAN renews the lease it holds', { skip: SIM_SKIP }, async () => {
  const held = await waitFor('the WAN\'s lease', async () => (await wan()).lease, CLIENT_MS, 250);
  assert.match(await sim.ctl('isp-down'), /^the ISP's DHCP server is down; it keeps its leases /);
  await refusals([[['isp-down'], /^kolv-sim: the ISP's DHCP server is down already \(isp-up starts it\)$/]]);
  assert.equal(await sim.probe(WAN_FACTORY_MAC), null);
  assert.ok(sim.alive(), 'the instance stopped with its DHCP server');
  assert.match(readFileSync(join(sim.state, 'isp', 'leases'), 'utf8'), new RegExp(` ${colonOf(PC_MAC)} ${held.address} `));
  assert.match(await sim.ctl('status'), /^ISP DHCP server: down \(isp-up starts it\), leases of 120 s$/m);

  assert.match(await sim.ctl('isp-up'), /^the ISP's DHCP server is up$/m);
  await refusals([[['isp-up'], /^kolv-sim: the ISP's DHCP server is up already$/]]);
  const upAt = sim.ispLog().length;
  assert.ok((await sim.probe(WAN_FACTORY_MAC))?.startsWith(ISP_NET), 'no offer once up');
  // The client renews at half the lease (or later, had that fell while the server was
  // down): the server restarted on its lease file and acknowledges the same address.
  const renewed = await waitFor('the WAN\'s renewal', async () => {
    const l = (await wan()).lease;
    return l && l.obtained > held.obtained && l;
  }, LEASE_S * 1000 + CLIENT_MS, 500);
  assert.equal(renewed.address, held.address);
  const since = sim.ispLog().slice(upAt);
  assert.ok(dhcpLines(since, 'DHCPACK', PC_MAC).some((l) => l.includes(` ${held.address} `)),
    'no acknowledgement of the WAN\'s lease after isp-up');
  // A renewal, not a new lease: without the lease file the server NAKs ("lease not
  // found") and the client discovers again.
  assert.deepEqual([...dhcpLines(since, 'DHCPNAK', PC_MAC), ...dhcpLines(since, 'DHCPDISCOVER', PC_MAC)], []);
});

test('isp-mac-limit: a MAC past the limit gets no answer until the window frees a slot', { skip: SIM_SKIP }, async () => {
  const WINDOW_S = 30; // ten times what a probe needs (3 s)
  await refusals([
    [['isp-mac-limit'], /^kolv-sim: isp-mac-limit N SECONDS /],
    [['isp-mac-limit', '1'], /^kolv-sim: isp-mac-limit N SECONDS /],
    [['isp-mac-limit', '0', '30'], /^kolv-sim: isp-mac-limit N SECONDS /],
    [['isp-mac-limit', '1', '0'], /^kolv-sim: isp-mac-limit N SECONDS /],
    [['isp-mac-limit', 'x', '30'], /^kolv-sim: isp-mac-limit N SECONDS /],
    [['isp-mac-limit', '1', '86401'], /^kolv-sim: isp-mac-limit N SECONDS /],
    [['isp-mac-limit', 'off'], /^kolv-sim: the ISP has no MAC limit$/],
  ]);
  assert.match(await sim.ctl('status'), /^ISP MAC limit: none$/m);
  // Any frame takes a slot: only the probes speak on the WAN (its client stopped, no IPv6).
  await sim.exec('appliance', '/run/kolv-sim/kolv-netctl', 'down', 'eth0');
  await sim.exec('appliance', 'sh', '-c', 'echo 1 >/proc/sys/net/ipv6/conf/eth0/disable_ipv6 && ip link set eth0 up');
  try {
    assert.match(await sim.ctl('isp-mac-limit', '1', String(WINDOW_S)), /^the ISP serves at most 1 MAC per 30 s: /m);
    const start = Date.now();
    assert.ok(await sim.probe(WAN_FACTORY_MAC), 'no offer to the first MAC');
    assert.equal(await sim.probe(PC_MAC), null, 'an offer to a second MAC within the window');
    assert.ok(Date.now() - start < WINDOW_S * 1000, 'the probes took longer than the window');
    assert.match(await sim.ctl('status'),
      /^ISP MAC limit: 1 MAC per 30 s; learned: 02:6b:6f:00:00:10 \(slot free in [\dhms]+\); frames dropped: [1-9]\d*$/m);
    // The first MAC's slot frees WINDOW_S after its first frame, which came after `start`.
    await waitFor('an offer to the second MAC', () => sim.probe(PC_MAC), WINDOW_S * 1000 + CLIENT_MS, 0);
    assert.ok(Date.now() - start >= WINDOW_S * 1000, `an offer ${Date.now() - start} ms after the first MAC's`);
    // Off: the first MAC, now past the limit, is answered at once.
    assert.match(await sim.ctl('isp-mac-limit', 'off'), /^the ISP's MAC limit is off$/m);
    assert.ok(await sim.probe(WAN_FACTORY_MAC), 'no offer with the limit off');
    assert.match(await sim.ctl('status'), /^ISP MAC limit: none$/m);
  } finally {
    await sim.exec('appliance', 'sh', '-c', 'echo 0 >/proc/sys/net/ipv6/conf/eth0/disable_ipv6');
    await sim.exec('appliance', '/run/kolv-sim/kolv-netctl', 'up', 'eth0');
  }
});

test('the provider\'s settings stay over a restart, --reset clears them, and the ISP down stops cleanly', { skip: SIM_SKIP }, async () => {
  // The WAN boots with the stored clone MAC, PC_MAC: refused from then on.
  await sim.ctl('isp-refuse-lease', PC_MAC);
  assert.match(await sim.ctl('isp-mac-limit', '3', '600'), /^the ISP serves at most 3 MACs per 600 s: /m);
  await refusals([
    [['isp-register', UNSERVED, '10.77.0.1'], /^kolv-sim: "10\.77\.0\.1" is not an address that the ISP can fix \(10\.77\.0\.2 to 10\.77\.0\.254\): not registered$/],
    [['isp-register', UNSERVED, '10.78.0.50'], /^kolv-sim: "10\.78\.0\.50" is not an address that the ISP can fix /],
    [['isp-register', UNSERVED, '10.77.0.50', 'x'], /^kolv-sim: isp-register MAC \[ADDRESS\]$/],
  ]);
  assert.match(await sim.ctl('isp-register', WAN_FACTORY_MAC, '10.77.0.050'),
    /^registered at the ISP: 02:6b:6f:00:00:a1 02:6b:6f:00:00:10 \(fixed 10\.77\.0\.50\)$/m);
  await refusals([[['isp-register', UNSERVED, '10.77.0.50'], /^kolv-sim: 10\.77\.0\.50 is fixed for 02:6b:6f:00:00:10 already: not registered$/]]);
  const logAt = sim.ispLog().length;
  await sim.restart({ registered: undefined }); // no --registered: the hosts file as it is
  const out = await sim.ctl('status');
  assert.match(out, /^ISP serves: 02:6b:6f:00:00:a1 02:6b:6f:00:00:10 \(fixed 10\.77\.0\.50\)$/m);
  assert.match(out, /^ISP DHCP server: up, leases of 120 s$/m);
  assert.match(out, /^ISP refuses leases to: 02:6b:6f:00:00:a1$/m);
  assert.match(out, /^ISP MAC limit: 3 MACs per 600 s; /m);
  assert.deepEqual((await sim.ctl('isp-list')).trim().split('\n'), ['02:6b:6f:00:00:a1', '02:6b:6f:00:00:10 10.77.0.50']);
  await waitFor('a NAK of the WAN after the restart',
    () => dhcpLines(sim.ispLog().slice(logAt), 'DHCPNAK', PC_MAC).length > 0, CLIENT_MS);

  await sim.restart({ reset: true });
  const fresh = await sim.ctl('status');
  assert.match(fresh, /^ISP serves: 02:6b:6f:00:00:a1 02:6b:6f:00:00:10$/m);
  assert.match(fresh, /^ISP refuses leases to: none$/m);
  assert.match(fresh, /^ISP MAC limit: none$/m);
  assert.doesNotMatch(await sim.exec('isp', 'nft', 'list', 'tables'), /kolv-isp/);
  // The instance stops with its DHCP server down (after() checks the teardown).
  await sim.ctl('isp-down');
});
