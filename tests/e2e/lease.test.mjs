// SPDX-License-Identifier: Apache-2.0
// The WAN's lease through its renewals, with the provider's shortest leases (120 s):
// busybox udhcpc renews at half the lease (it ignores the provider's T1 and T2), again
// at three quarters, then asks by broadcast (rebinds) before it gives the lease up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSim, waitFor, dhcpLines, WAN_FACTORY_MAC, ISP_NET, STATUS_API, SIM_SKIP } from './harness.mjs';

const LEASE_S = 120;
const SLACK_MS = 30000; // beyond the client's own timer: a request answered on a loaded machine

let sim;
before(async () => { if (!SIM_SKIP) sim = await startSim({ registered: [WAN_FACTORY_MAC], leaseS: LEASE_S }); });
after(async () => { await sim?.stop(); });

const lease = async () => (await sim.api('get', { ifname: 'eth0' }, STATUS_API)).data.lease;
const requests = () => dhcpLines(sim.ispLog(), 'DHCPREQUEST', WAN_FACTORY_MAC).length;
// A renewal, not a new lease: no DISCOVER and no NAK of the WAN's MAC in these lines.
const noNewLease = (lines) => assert.deepEqual(
  [...dhcpLines(lines, 'DHCPDISCOVER', WAN_FACTORY_MAC), ...dhcpLines(lines, 'DHCPNAK', WAN_FACTORY_MAC)], []);
const applianceLog = () => readFileSync(join(sim.state, 'log', 'appliance', 'messages'), 'utf8');
const count = (text, re) => (text.match(new RegExp(re, 'gm')) || []).length;

// The lease once it is `obtained` later than `after`, within the client's timer and slack.
const renewedAfter = (after, timerS) => waitFor('the lease renewed', async () => {
  const l = await lease();
  return l && l.obtained > after.obtained && l;
}, timerS * 1000 + SLACK_MS, 500);

test('a renewal at half the lease keeps the address, and the lease is obtained anew', { skip: SIM_SKIP }, async () => {
  const first = await waitFor('the WAN\'s lease', lease, SLACK_MS, 250);
  assert.ok(first.address.startsWith(ISP_NET), first.address);
  assert.equal(first.seconds, LEASE_S);
  const RENEW = 'udhcpc\\[\\d+\\]: sending renew to server 10\\.77\\.0\\.1$';
  const [reqs, renews, logAt] = [requests(), count(applianceLog(), RENEW), sim.ispLog().length];
  const renewed = await renewedAfter(first, LEASE_S / 2);
  noNewLease(sim.ispLog().slice(logAt));
  assert.equal(renewed.address, first.address);
  assert.equal(renewed.seconds, LEASE_S);
  // Not sooner than half the lease (the client's timer does not fire early).
  assert.ok(renewed.obtained - first.obtained >= LEASE_S / 2 - 1, JSON.stringify({ first, renewed }));
  assert.ok(requests() > reqs, 'the ISP saw no REQUEST');
  await waitFor('udhcpc\'s line in the appliance\'s log',
    () => count(applianceLog(), RENEW) > renews, 5000);
  const wan = await sim.exec('appliance', 'ip', '-4', '-o', 'addr', 'show', 'dev', 'eth0');
  assert.match(wan, new RegExp(`inet ${renewed.address.replaceAll('.', '\\.')}/24 `));
});

test('a provider that ignores the renewals: the rebind (a broadcast) keeps the address', { skip: SIM_SKIP }, async () => {
  const first = await lease();
  assert.ok(first, 'no lease');
  // Requests sent to the server's address are dropped in the ISP: only broadcast ones
  // reach dnsmasq.
  await sim.exec('isp', 'nft', 'add table inet kolv-e2e { chain input { type filter hook input priority 0; '
    + 'ip daddr 10.77.0.1 udp dport 67 counter drop; }; }');
  try {
    const REBIND = 'udhcpc\\[\\d+\\]: broadcasting renew$';
    const [rebinds, logAt] = [count(applianceLog(), REBIND), sim.ispLog().length];
    const rebound = await renewedAfter(first, (LEASE_S * 3) / 4 + 4);
    noNewLease(sim.ispLog().slice(logAt));
    assert.equal(rebound.address, first.address);
    // After the two renewals (at 1/2 and 3/4 of the lease) that did not reach the server.
    assert.ok(rebound.obtained - first.obtained >= (LEASE_S * 3) / 4 - 1, JSON.stringify({ first, rebound }));
    assert.match(await sim.exec('isp', 'nft', 'list', 'table', 'inet', 'kolv-e2e'), /counter packets (?:[2-9]|\d{2,}) /);
    await waitFor('udhcpc\'s rebind in the appliance\'s log',
      () => count(applianceLog(), REBIND) > rebinds, 5000);
  } finally {
    await sim.exec('isp', 'nft', 'delete', 'table', 'inet', 'kolv-e2e');
  }
});
