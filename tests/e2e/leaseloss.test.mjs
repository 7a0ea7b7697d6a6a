// SPDX-License-Identifier: Apache-2.0
// The WAN losing its lease, with the provider's shortest leases (120 s): a NAK of its
// renewal makes the client start over, and a provider down past the renewals takes
// the address and the default route away, which the status shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSim, waitFor, dhcpLines, WAN_FACTORY_MAC, STATUS_API, SIM_SKIP } from './harness.mjs';

const LEASE_S = 120;
const SLACK_MS = 30000; // beyond the client's own timer: a request answered on a loaded machine
const FIXED = '10.77.0.50'; // outside the pool (10.77.0.100-199), so not the first lease

let sim;
before(async () => { if (!SIM_SKIP) sim = await startSim({ registered: [WAN_FACTORY_MAC], leaseS: LEASE_S }); });
after(async () => { await sim?.stop(); });

const wan = async () => (await sim.api('get', { ifname: 'eth0' }, STATUS_API)).data;
const applianceLog = () => readFileSync(join(sim.state, 'log', 'appliance', 'messages'), 'utf8');

test('a NAK of the renewal makes the client start over: the WAN takes the address the provider fixed since', { skip: SIM_SKIP }, async () => {
  const first = await waitFor('the WAN\'s lease', async () => (await wan()).lease, SLACK_MS, 250);
  assert.notEqual(first.address, FIXED);
  assert.match(await sim.ctl('isp-register', WAN_FACTORY_MAC, FIXED), /^registered at the ISP: 02:6b:6f:00:00:10 \(fixed 10\.77\.0\.50\)$/m);
  const logAt = sim.ispLog().length;
  // At half the lease the renewal asks for the old address: NAKed; the client starts
  // over (3 s later) and is offered the fixed one.
  const moved = await waitFor('the fixed address', async () => {
    const s = await wan();
    return s.lease?.address === FIXED && s;
  }, (LEASE_S / 2) * 1000 + SLACK_MS, 500);
  const naks = dhcpLines(sim.ispLog().slice(logAt), 'DHCPNAK', WAN_FACTORY_MAC);
  assert.ok(naks.length > 0, 'no NAK in the ISP\'s log');
  assert.match(naks[0], new RegExp(`DHCPNAK\\(eth0\\) ${first.address.replaceAll('.', '\\.')} 02:6b:6f:00:00:10 static lease available$`));
  assert.match(applianceLog(), /udhcpc\[\d+\]: received DHCP NAK$/m);
  assert.deepEqual(moved.ipv4, { address: FIXED, prefix: 24, gateway: '10.77.0.1' });
  const addrs = await sim.exec('appliance', 'ip', '-4', '-o', 'addr', 'show', 'dev', 'eth0');
  assert.equal(addrs.trim().split('\n').length, 1, addrs);
  assert.match(addrs, /inet 10\.77\.0\.50\/24 /);
});

test('the provider down past the renewals: no address, no default route, no lease; back once it is up', { skip: SIM_SKIP }, async () => {
  const held = await waitFor('the WAN\'s lease', async () => (await wan()).lease, SLACK_MS, 250);
  assert.match(await sim.exec('appliance', 'ip', '-4', 'route', 'show', 'default'), /^default via 10\.77\.0\.1 dev eth0/m);
  await sim.ctl('isp-down');
  let lost;
  try {
    // busybox renews at 1/2 and 3/4 of the lease, rebinds three times a second apart,
    // then gives the lease up: before it ends, but never before those renewals.
    lost = await waitFor('the lease to go', async () => {
      const s = await wan();
      return !s.lease && s;
    }, LEASE_S * 1000 + SLACK_MS, 500);
    assert.ok(lost.time >= held.obtained + (LEASE_S * 3) / 4, JSON.stringify({ held, lost }));
    assert.equal(lost.ipv4, null);
    assert.equal((await sim.exec('appliance', 'ip', '-4', 'route', 'show', 'default')).trim(), '');
    assert.match(applianceLog(), /udhcpc\[\d+\]: lease lost, entering init state$/m);
    const out = await sim.ctl('status');
    assert.match(out, /^eth0 \(WAN\) {2}mac 02:6b:6f:00:00:10 {2}ipv4 none\neth1 /m);
    assert.match(out, /^ISP DHCP server: down /m);
  } finally {
    await sim.ctl('isp-up');
  }
  // The client keeps asking (three DISCOVERs, then 5 s of rest): it gets the fixed
  // address back.
  const back = await waitFor('the lease back', async () => (await wan()).lease, SLACK_MS, 250);
  assert.equal(back.address, FIXED);
  assert.ok(dhcpLines(sim.ispLog(), 'DHCPACK', WAN_FACTORY_MAC).length > 0);
});
