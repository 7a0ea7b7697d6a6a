// SPDX-License-Identifier: Apache-2.0
// Dual stack on the WAN: the ISP serves IPv4 by MAC and DHCPv6 by DUID-LL; the probe of
// a clone gets the ISP's DHCPv6 advertise, the clone takes both leases with the new
// identity (DUID, EUI-64 link-local address), the ISP's log shows the old identity no
// more after the switch, cloning off brings the factory identity back, a power cut with
// IPv6 up boots into the same identity, and a MAC that gets no DHCPv6 answer is
// switched to on IPv4's offer with a log line that says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startSim, waitFor, colonOf, PC_IP, PC_MAC, WAN_FACTORY_MAC, ISP_NET, SIM_SKIP, STATUS_API,
} from './harness.mjs';

const LEASE_MS = 45000; // a DHCP client restart, duplicate address detection, both leases

let sim;
before(async () => {
  if (!SIM_SKIP) sim = await startSim({ registered: [PC_MAC, WAN_FACTORY_MAC] });
});
after(async () => { await sim?.stop(); });

const duidOf = (mac) => `00:03:00:01:${colonOf(mac)}`;
// fe80:: with the modified EUI-64 identifier of a MAC (the universal/local bit flipped).
const linkLocalOf = (mac) => {
  const b = mac.match(/../g).map((h) => parseInt(h, 16));
  b[0] ^= 2;
  const hex = (x, y) => ((x << 8) | y).toString(16);
  return `fe80::${hex(b[0], b[1])}:${hex(b[2], 0xff)}:${hex(0xfe, b[3])}:${hex(b[4], b[5])}`;
};

// `kolv-netctl ipv6 eth0` as an object; `address` lines as a list.
const ipv6 = async () => {
  const out = await sim.exec('appliance', '/run/kolv-sim/kolv-netctl', 'ipv6', 'eth0');
  const st = { addresses: [] };
  for (const line of out.trim().split('\n')) {
    const [k, ...v] = line.split('=');
    if (k === 'address') st.addresses.push(v.join('=').split(' ')[0]);
    else st[k] = v.join('=');
  }
  return st;
};
const wanAddr = async () => {
  const out = await sim.exec('appliance', 'ip', '-4', '-o', 'addr', 'show', 'dev', 'eth0');
  return out.match(/inet (\d+\.\d+\.\d+\.\d+)\//)?.[1];
};

// Both leases on the identity of `mac`: the IPv4 lease, the DHCPv6 lease of its DUID,
// the link-local address and a SLAAC address made from it, the router from the RA.
async function dualStackOn(mac) {
  return waitFor(`both leases for ${mac}`, async () => {
    const st = await ipv6();
    const addr = await wanAddr();
    const ok = addr?.startsWith(ISP_NET) && st.lease_duid === duidOf(mac) && st.lease_address &&
      st.link_local === linkLocalOf(mac) && st.default_router && st.addresses.includes(`${st.lease_address}/128`);
    return ok && st;
  }, LEASE_MS, 250);
}

// The ISP's log lines from the first router solicitation of `mac` after line `from` on:
// the kernel solicits once the link came back with the new MAC, so these are the
// frames after the switch.
function afterSwitch(mac, from) {
  const lines = sim.ispLog().slice(from);
  const first = lines.findIndex((l) => l.includes(`RTR-SOLICIT(eth0) ${colonOf(mac)}`));
  assert.ok(first >= 0, `no router solicitation of ${mac} in the ISP's log:\n${lines.join('\n')}`);
  return lines.slice(first);
}

function assertOnlyIdentity(lines, now, old) {
  const stale = lines.filter((l) => l.includes(colonOf(old)));
  assert.deepEqual(stale, [], `the ISP saw ${old} (MAC or DUID-LL) after the switch`);
  assert.ok(lines.some((l) => / DHCPREPLY\(eth0\) fd00:77::/.test(l) && l.includes(duidOf(now))),
    `no DHCPv6 reply for ${duidOf(now)} after the switch`);
}

test('the factory identity takes both leases at boot', { skip: SIM_SKIP }, async () => {
  const st = await dualStackOn(WAN_FACTORY_MAC);
  assert.equal(st.duid, duidOf(WAN_FACTORY_MAC));
  assert.match(st.lease_address, /^fd00:77::1[0-9a-f]{2}$/);
  assert.equal(st.lease_delegated_prefix, ''); // dnsmasq delegates no prefix
});

test('a clone takes both leases as the new MAC; the ISP sees the old identity no more', { skip: SIM_SKIP }, async () => {
  const from = sim.ispLog().length;
  const set = await sim.api('set', { ifname: 'eth0', enabled: true, mac: PC_MAC });
  assert.equal(set.success, true, JSON.stringify(set));
  // The probe asked over IPv6 too, as the new MAC, and logged the ISP's advertise.
  const messages = join(sim.state, 'log', 'appliance', 'messages');
  await waitFor('the log line of the DHCPv6 probe', () => readFileSync(messages, 'utf8').split('\n').some((l) =>
    l.includes('DHCPv6 advertise of fd00:77::') && l.includes(`for DUID ${duidOf(PC_MAC)} on eth0`)), LEASE_MS);
  const st = await dualStackOn(PC_MAC);
  assert.ok(!st.addresses.some((a) => a.includes(':6fff:fe00:10/')), `an address of the factory MAC stayed: ${st.addresses}`);
  assertOnlyIdentity(afterSwitch(PC_MAC, from), PC_MAC, WAN_FACTORY_MAC);
  // The status module tells the same.
  const v6 = (await sim.api('get', { ifname: 'eth0' }, STATUS_API)).data.ipv6;
  assert.equal(v6.duid, duidOf(PC_MAC));
  assert.equal(v6.link_local, linkLocalOf(PC_MAC));
  assert.equal(v6.lease.address, st.lease_address);
  assert.equal(v6.lease.delegated_prefix, null);
  assert.ok(v6.addresses.some((a) => a.address === st.lease_address && a.prefix_len === 128 && a.valid_s > 0), JSON.stringify(v6));
});

test("the status module's neighbours list the PC on the LAN", { skip: SIM_SKIP }, async () => {
  const { data } = await sim.api('neighbours', {}, STATUS_API);
  assert.ok(data.neighbours.some((n) => n.ifname === 'eth1' && n.family === 'ipv4' && n.address === PC_IP &&
    n.mac === PC_MAC), JSON.stringify(data));
  assert.ok(!data.neighbours.some((n) => n.ifname === 'eth0'), 'the WAN is not the LAN');
});

test('cloning off brings the factory identity back', { skip: SIM_SKIP }, async () => {
  const from = sim.ispLog().length;
  const set = await sim.api('set', { ifname: 'eth0', enabled: false });
  assert.equal(set.success, true, JSON.stringify(set));
  await dualStackOn(WAN_FACTORY_MAC);
  assertOnlyIdentity(afterSwitch(WAN_FACTORY_MAC, from), WAN_FACTORY_MAC, PC_MAC);
});

test('a power cut with IPv6 up: the boot asks with the stored identity only', { skip: SIM_SKIP }, async () => {
  const set = await sim.api('set', { ifname: 'eth0', enabled: true, mac: PC_MAC });
  assert.equal(set.success, true, JSON.stringify(set));
  await dualStackOn(PC_MAC);
  await sim.kill();
  const from = sim.ispLog().length;
  sim = await sim.restart();
  await dualStackOn(PC_MAC);
  const lines = sim.ispLog().slice(from);
  assert.deepEqual(lines.filter((l) => l.includes(colonOf(WAN_FACTORY_MAC))), [],
    'the boot showed the factory identity to the ISP');
});

test('a MAC served over IPv4 but not DHCPv6: the switch goes ahead and the log says IPv6 is lost', { skip: SIM_SKIP }, async () => {
  // The WAN is on the PC's MAC with both leases (the power cut above).
  assert.ok((await ipv6()).lease_address, 'a DHCPv6 lease before the switch');
  await sim.ctl('isp-refuse-dhcpv6', WAN_FACTORY_MAC);
  const set = await sim.api('set', { ifname: 'eth0', enabled: false });
  assert.equal(set.success, true, JSON.stringify(set));
  const messages = join(sim.state, 'log', 'appliance', 'messages');
  const want = `no DHCPv6 advertise for DUID ${duidOf(WAN_FACTORY_MAC)} on eth0 within 3000 ms; ` +
    'IPv6 will be lost after the switch';
  await waitFor('the log line of the IPv6 refusal', () => readFileSync(messages, 'utf8').includes(want), LEASE_MS);
  // IPv4 follows the switch; DHCPv6 asks and gets nothing.
  await waitFor('the IPv4 lease of the factory MAC', async () => {
    const st = await ipv6();
    return (await wanAddr())?.startsWith(ISP_NET) && st.link_local === linkLocalOf(WAN_FACTORY_MAC) &&
      st.duid === duidOf(WAN_FACTORY_MAC);
  }, LEASE_MS, 250);
  const st = await ipv6();
  assert.equal(st.lease, 'none');
  await sim.ctl('isp-serve-dhcpv6', WAN_FACTORY_MAC);
});
