// SPDX-License-Identifier: Apache-2.0
// The deferred apply on the DHCP WAN (eth0) with the real DHCP server of the ISP:
// the probe refuses MACs that the ISP does not serve; a served MAC is answered
// first and switched after the answer, and the WAN then holds a lease.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSim, waitFor, within, macOf, PC_MAC, WAN_FACTORY_MAC, ISP_NET, SIM_SKIP } from './harness.mjs';

const REDIRECT = { redirect: true, secure: false, port: '', auth_key: '', ip_list: [] };
const UNSERVED = '020000000e01';
const SWITCH_MS = 30000; // DHCP client restart and a lease

let sim;
before(async () => { if (!SIM_SKIP) sim = await startSim({ registered: [PC_MAC] }); });
after(async () => { await sim?.stop(); });

const mac = async () => macOf(await sim.exec('appliance', 'cat', '/sys/class/net/eth0/address'));
const wanAddr = async () => {
  const out = await sim.exec('appliance', 'ip', '-4', '-o', 'addr', 'show', 'dev', 'eth0');
  return out.match(/inet (\d+\.\d+\.\d+\.\d+)\//)?.[1];
};
const get = async () => (await sim.api('get', { ifname: 'eth0' })).data;
const leaseOf = async (m) => {
  const leases = await sim.exec('isp', 'cat', `${sim.state}/isp/leases`);
  const colon = m.match(/../g).join(':');
  return leases.split('\n').some((l) => l.split(' ')[1] === colon);
};
// How many leases the ISP has acknowledged to a MAC (its log).
const acks = (m) => {
  const colon = m.match(/../g).join(':');
  return readFileSync(join(sim.state, 'log', 'isp.log'), 'utf8').split('\n')
    .filter((l) => / DHCPACK\(eth0\) \S+ /.test(l) && l.includes(` ${colon}`)).length;
};

// Watches eth0's hardware address from inside the appliance: resolves to the
// wall-clock time (ms) at which it first shows `want`.
function watchMac(want) {
  const mon = sim.spawn('appliance', 'env', 'TZ=UTC', 'ip', '-ts', 'monitor', 'link', 'dev', 'eth0');
  const colon = want.match(/../g).join(':');
  let buf = '';
  const seen = new Promise((res, rej) => {
    mon.stdout.on('data', (d) => {
      buf += d;
      // An event: a line that starts with its time stamp, then indented lines.
      let at;
      for (const line of buf.split('\n')) {
        const m = line.match(/^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)\]/);
        if (m) at = Date.parse(`${m[1].slice(0, 19)}Z`) + Number(`0.${m[1].slice(20)}`) * 1000;
        if (at !== undefined && line.includes(`link/ether ${colon}`)) return res(at);
      }
    });
    mon.once('exit', (code) => rej(new Error(`ip monitor ended (${code}): ${buf}`)));
  });
  seen.catch(() => {}); // awaited by the caller, or dropped when the test failed before
  // It listens once it prints the events of an alias change.
  let n = 0;
  const started = waitFor('ip monitor to listen', async () => {
    await sim.exec('appliance', 'ip', 'link', 'set', 'dev', 'eth0', 'alias', `e2e-${n++}`);
    return buf.length > 0;
  }, 10000);
  return { seen, started, stop: () => { mon.kill(); return once(mon, 'exit').catch(() => {}); } };
}

test('the WAN starts without a lease: the ISP does not serve the factory MAC', { skip: SIM_SKIP }, async () => {
  assert.equal(await mac(), WAN_FACTORY_MAC);
  assert.equal(await wanAddr(), undefined);
  assert.deepEqual(await get(), { ifname: 'eth0', mac: '', enabled: false });
});

test('set with a MAC that the ISP does not serve: 4300, nothing changes', { skip: SIM_SKIP }, async () => {
  assert.deepEqual(await sim.api('set', { ifname: 'eth0', enabled: true, mac: UNSERVED }),
    { success: false, error: { code: 4300, detail: null } });
  assert.equal(await mac(), WAN_FACTORY_MAC);
  assert.deepEqual(await get(), { ifname: 'eth0', mac: '', enabled: false });
  // A MAC text with colons cannot be converted for the probe: refused as well.
  assert.deepEqual(await sim.api('set', { ifname: 'eth0', enabled: true, mac: '02:6b:6f:00:00:a1' }),
    { success: false, error: { code: 4300, detail: null } });
  assert.equal(await mac(), WAN_FACTORY_MAC);
});

test('set with the registered MAC: answered first, then switched, then a lease', { skip: SIM_SKIP }, async () => {
  const watch = watchMac(PC_MAC);
  try {
    await watch.started;
    const { answer, answeredAt } = await sim.timedApi('set', { ifname: 'eth0', enabled: true, mac: PC_MAC });
    assert.deepEqual(answer, { success: true, data: REDIRECT });
    const changedAt = await within(watch.seen, SWITCH_MS, 'eth0 to take the cloned MAC');
    assert.ok(answeredAt <= changedAt,
      `the answer came ${answeredAt - changedAt} ms after the MAC had changed`);
  } finally {
    await watch.stop();
  }
  assert.equal(await mac(), PC_MAC);
  await waitFor('the stored key', async () => (await get()).enabled, SWITCH_MS);
  assert.deepEqual(await get(), { ifname: 'eth0', mac: PC_MAC, enabled: true });
  const addr = await waitFor('a WAN lease', wanAddr, SWITCH_MS);
  assert.ok(addr.startsWith(ISP_NET), addr);
  assert.ok(await leaseOf(PC_MAC), 'the ISP has no lease for the cloned MAC');
});

test('after a restart the WAN boots with the cloned MAC and takes a lease', { skip: SIM_SKIP }, async () => {
  await sim.restart();
  assert.deepEqual(await get(), { ifname: 'eth0', mac: PC_MAC, enabled: true });
  assert.equal(await mac(), PC_MAC);
  assert.ok((await waitFor('a WAN lease', wanAddr, SWITCH_MS)).startsWith(ISP_NET));
});

test('cloning off on the WAN: refused while the ISP does not serve the factory MAC', { skip: SIM_SKIP }, async () => {
  assert.deepEqual(await sim.api('set', { ifname: 'eth0', enabled: false }),
    { success: false, error: { code: 4300, detail: null } });
  assert.equal(await mac(), PC_MAC);
  assert.deepEqual(await get(), { ifname: 'eth0', mac: PC_MAC, enabled: true });
  assert.ok(await wanAddr(), 'the WAN lost its lease');
});

test('cloning off on the WAN succeeds once the ISP serves the factory MAC', { skip: SIM_SKIP }, async () => {
  const out = await sim.ctl('isp-register', WAN_FACTORY_MAC);
  assert.match(out, /02:6b:6f:00:00:10/);
  assert.deepEqual(await sim.api('set', { ifname: 'eth0', enabled: false }),
    { success: true, data: REDIRECT });
  await waitFor('the factory MAC on eth0', async () => (await mac()) === WAN_FACTORY_MAC, SWITCH_MS);
  await waitFor('the stored key', async () => !(await get()).enabled, SWITCH_MS);
  assert.deepEqual(await get(), { ifname: 'eth0', mac: '', enabled: false });
  await waitFor('a lease for the factory MAC', () => leaseOf(WAN_FACTORY_MAC), SWITCH_MS);
  assert.ok((await waitFor('a WAN lease', wanAddr, SWITCH_MS)).startsWith(ISP_NET));
});

test('isp-unregister: the ISP stops serving a MAC', { skip: SIM_SKIP }, async () => {
  await sim.ctl('isp-unregister', PC_MAC);
  assert.deepEqual((await sim.ctl('isp-list')).trim().split('\n'), ['02:6b:6f:00:00:10']);
  assert.deepEqual(await sim.api('set', { ifname: 'eth0', enabled: true, mac: PC_MAC }),
    { success: false, error: { code: 4300, detail: null } });
  assert.equal(await mac(), WAN_FACTORY_MAC);
});

test('WAN unplugged: set applies at once without a probe; plugged, it takes a lease', { skip: SIM_SKIP }, async () => {
  // State here: eth0 on its factory MAC; the ISP serves only the factory MAC.
  await sim.ctl('wan-unplug');
  await waitFor('eth0 to lose its carrier', async () =>
    /NO-CARRIER/.test(await sim.exec('appliance', 'ip', 'link', 'show', 'dev', 'eth0')));
  assert.deepEqual(await sim.api('set', { ifname: 'eth0', enabled: true, mac: PC_MAC }),
    { success: true, data: REDIRECT });
  // Applied within the request, although the ISP does not serve this MAC.
  assert.equal(await mac(), PC_MAC);
  assert.deepEqual(await get(), { ifname: 'eth0', mac: PC_MAC, enabled: true });

  await sim.ctl('isp-register', PC_MAC);
  const before = acks(PC_MAC);
  await sim.ctl('wan-plug');
  await waitFor('a lease for the cloned MAC', () => acks(PC_MAC) > before, SWITCH_MS);
  assert.ok((await waitFor('a WAN lease', wanAddr, SWITCH_MS)).startsWith(ISP_NET));
});
