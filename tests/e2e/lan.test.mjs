// SPDX-License-Identifier: Apache-2.0
// The MAC clone API through the forwarder, on one emulated appliance: the reads,
// the refusals, the immediate apply on the static LAN (eth1) and a restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  startSim, waitFor, within, macOf, PC_MAC, LAN_FACTORY_MAC, WAN_FACTORY_MAC,
  SIM_SKIP,
} from './harness.mjs';

const REDIRECT = { redirect: true, secure: false, port: '', auth_key: '', ip_list: [] };
const CLONE = '025a00000001';

let sim;
before(async () => { if (!SIM_SKIP) sim = await startSim(); });
after(async () => { await sim?.stop(); });

const mac = async (ifname) => macOf(await sim.exec('appliance', 'cat', `/sys/class/net/${ifname}/address`));
const storedLine = async (ifname) => {
  const conf = await sim.exec('appliance', 'sh', '-c', 'cat /etc/kolvinfo.conf 2>/dev/null || true');
  return conf.split('\n').find((l) => l.startsWith(`macclone_${ifname}=`));
};

test('get on a fresh appliance: cloning off on both interfaces', { skip: SIM_SKIP }, async () => {
  for (const ifname of ['eth0', 'eth1']) {
    assert.deepEqual(await sim.api('get', { ifname }),
      { success: true, data: { ifname, mac: '', enabled: false } });
  }
  assert.equal(await mac('eth0'), WAN_FACTORY_MAC);
  assert.equal(await mac('eth1'), LAN_FACTORY_MAC);
});

test("getRemoteMACAddress answers the LAN client's own MAC", { skip: SIM_SKIP }, async () => {
  const link = await sim.exec('client', 'ip', '-o', 'link', 'show', 'dev', 'eth0');
  const pc = macOf(link.match(/link\/ether (\S+)/)[1]);
  assert.equal(pc, PC_MAC);
  assert.deepEqual(await sim.api('getRemoteMACAddress'), { success: true, data: { mac: pc } });
});

test('bad parameters and VLAN names get their errors, and change nothing', { skip: SIM_SKIP }, async () => {
  const cases = [
    ['get', {}, 4302, 'ifname'],
    ['get', { ifname: 0 }, 4302, 'ifname'],
    ['get', { ifname: null }, 4302, 'ifname'],
    ['get', { ifname: 'eth0.2' }, 4300, null],
    ['set', { enabled: true, mac: CLONE }, 4302, 'ifname'],
    ['set', { ifname: 'eth1.5', enabled: true, mac: CLONE }, 4300, null],
    ['set', { ifname: 'eth1.5' }, 4300, null], // the VLAN test comes first
    ['set', { ifname: 'eth1' }, 4302, 'enabled'],
    ['set', { ifname: 'eth1', enabled: 'true', mac: CLONE }, 4302, 'enabled'],
    ['set', { ifname: 'eth1', enabled: 1, mac: CLONE }, 4302, 'enabled'],
    ['set', { ifname: 'eth1', enabled: true }, 4302, null],
    ['set', { ifname: 'eth1', enabled: true, mac: 25 }, 4302, null],
    // ifconfig refuses these: the LAN keeps its MAC and nothing is stored.
    ['set', { ifname: 'eth1', enabled: true, mac: 'not-a-mac' }, 4300, null],
    ['set', { ifname: 'eth1', enabled: true, mac: '01005e000001' }, 4300, null],
    // no such interface
    ['set', { ifname: 'eth7', enabled: true, mac: CLONE }, 4300, null],
  ];
  for (const [method, params, code, detail] of cases) {
    assert.deepEqual(await sim.api(method, params), { success: false, error: { code, detail } },
      `${method} ${JSON.stringify(params)}`);
  }
  assert.equal(await mac('eth1'), LAN_FACTORY_MAC);
  assert.equal(await storedLine('eth1'), undefined);
  assert.equal(await storedLine('eth7'), undefined);
});

test('set on the static LAN applies at once: MAC, stored key, get', { skip: SIM_SKIP }, async () => {
  const answer = await sim.api('set', { ifname: 'eth1', enabled: true, mac: CLONE });
  assert.deepEqual(answer, { success: true, data: REDIRECT });
  // Applied within the request: no waiting.
  assert.equal(await mac('eth1'), CLONE);
  assert.equal(await storedLine('eth1'), `macclone_eth1="${CLONE}"`);
  // The LAN client still reaches the appliance on its new MAC (gratuitous ARP) and
  // the appliance still knows the client.
  assert.deepEqual(await sim.api('get', { ifname: 'eth1' }),
    { success: true, data: { ifname: 'eth1', mac: CLONE, enabled: true } });
  const neigh = await sim.exec('client', 'ip', 'neigh', 'show', '192.168.77.1');
  assert.match(neigh, /lladdr 02:5a:00:00:00:01/);
  assert.deepEqual(await sim.api('getRemoteMACAddress'), { success: true, data: { mac: PC_MAC } });
  // The same setting again changes nothing: a null payload.
  assert.deepEqual(await sim.api('set', { ifname: 'eth1', enabled: true, mac: CLONE }),
    { success: true, data: null });
  // The WAN is untouched.
  assert.equal(await mac('eth0'), WAN_FACTORY_MAC);
});

test('a restart of the emulator keeps the stored setting and puts it on the interface', { skip: SIM_SKIP }, async () => {
  await sim.restart();
  assert.deepEqual(await sim.api('get', { ifname: 'eth1' }),
    { success: true, data: { ifname: 'eth1', mac: CLONE, enabled: true } });
  assert.equal(await mac('eth1'), CLONE);
  assert.deepEqual(await sim.api('get', { ifname: 'eth0' }),
    { success: true, data: { ifname: 'eth0', mac: '', enabled: false } });
});

test('cloning off on the LAN gives the factory MAC back and stores the empty value', { skip: SIM_SKIP }, async () => {
  assert.deepEqual(await sim.api('set', { ifname: 'eth1', enabled: false, mac: 42 }),
    { success: true, data: REDIRECT });
  assert.equal(await mac('eth1'), LAN_FACTORY_MAC);
  assert.equal(await storedLine('eth1'), 'macclone_eth1=""');
  assert.deepEqual(await sim.api('get', { ifname: 'eth1' }),
    { success: true, data: { ifname: 'eth1', mac: '', enabled: false } });
  // Off again while off: no change.
  assert.deepEqual(await sim.api('set', { ifname: 'eth1', enabled: false }),
    { success: true, data: null });
  await waitFor('the client to reach the factory MAC', async () =>
    /lladdr 02:6b:6f:00:00:11/.test(await sim.exec('client', 'ip', 'neigh', 'show', '192.168.77.1')));
});

test('through the forwarder: the admin page, and the host accepts only the names it is reached by', { skip: SIM_SKIP }, async () => {
  const page = await fetch(sim.url);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  assert.match(await page.text(), /<html/i);
  const body = { api: 'KOLV.Core.Network.MACClone', version: 1, method: 'get', params: { ifname: 'eth0' } };
  const cases = [
    [`http://127.0.0.1:${sim.port}`, 200, true],
    [`http://localhost:${sim.port}`, 200, true],
    ['http://attacker.example', 403, false],
    [`http://127.0.0.1:${sim.port + 1}`, 403, false],
  ];
  for (const [origin, status, success] of cases) {
    const r = await sim.post(body, { 'Content-Type': 'application/json', Origin: origin });
    assert.equal(r.status, status, origin);
    assert.equal(r.json?.success, success, origin);
    if (!success) assert.equal(r.json.error.code, 4008, origin);
  }
});

test('the forwarder passes a half-close on: the answer still comes back', { skip: SIM_SKIP }, async () => {
  // A client that shuts down its sending side after the request (as `nc -N` does).
  const body = JSON.stringify({ api: 'KOLV.Core.Network.MACClone', version: 1, method: 'get', params: { ifname: 'eth1' } });
  const { cookie, csrf } = await sim.session();
  const raw = await within(new Promise((res, rej) => {
    const sock = net.connect(sim.port, '127.0.0.1');
    let text = '';
    sock.on('data', (d) => { text += d; });
    sock.on('error', rej);
    sock.on('end', () => res(text));
    sock.end(`POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:${sim.port}\r\nContent-Type: application/json\r\n`
      + `Cookie: ${cookie}\r\nX-KOLV-CSRF: ${csrf}\r\n`
      + `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
  }), 10000, 'the answer');
  assert.match(raw, /^HTTP\/1\.1 200 /);
  assert.deepEqual(JSON.parse(raw.slice(raw.indexOf('\r\n\r\n') + 4)),
    { success: true, data: { ifname: 'eth1', mac: '', enabled: false } });
});

test('a stored line written by hand is read as the module reads it, at boot too', { skip: SIM_SKIP }, async () => {
  // A bare value, as a person edits the file: the interface boots with it, and get
  // reports it.
  const HAND = '02:5a:00:00:00:0b';
  await sim.exec('appliance', 'sh', '-c',
    `sed -i '/^macclone_eth1=/d' /etc/kolvinfo.conf && echo macclone_eth1=${HAND} >>/etc/kolvinfo.conf`);
  await sim.restart();
  assert.equal(await mac('eth1'), macOf(HAND));
  assert.deepEqual(await sim.api('get', { ifname: 'eth1' }),
    { success: true, data: { ifname: 'eth1', mac: HAND, enabled: true } });
});
