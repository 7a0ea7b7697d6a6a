// SPDX-License-Identifier: Apache-2.0
// The status API and the appliance's log in the emulator: the interfaces as they are,
// a refusal's reason in the log, the log file's cap; the emulator's control commands
// around them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  startSim, waitFor, KOLV_SIM, BUILD_DIR, PC_MAC, WAN_FACTORY_MAC, STATUS_API, SIM_SKIP,
} from './harness.mjs';

const LOG_CAP = 4096; // small, so that a few calls rotate the appliance's syslog file
const SWITCH_MS = 30000;
const UNSERVED = '020000000e01';

let sim;
before(async () => {
  if (!SIM_SKIP) sim = await startSim({ registered: [PC_MAC], env: { KOLV_SIM_LOG_CAP: String(LOG_CAP) } });
});
after(async () => { await sim?.stop(); });

const status = async (method, params) => {
  const r = await sim.api(method, params, STATUS_API);
  assert.equal(r.success, true, JSON.stringify(r));
  return r.data;
};
const colon = (m) => m.match(/../g).join(':');

test('list and get show the interfaces as they are', { skip: SIM_SKIP }, async () => {
  assert.deepEqual(await status('list'), {
    interfaces: [
      { ifname: 'eth0', role: 'WAN', proto: 'dhcp' },
      { ifname: 'eth1', role: 'LAN', proto: 'static' },
    ],
  });
  const wan = await status('get', { ifname: 'eth0' });
  assert.deepEqual(wan.link, { up: true, carrier: true });
  assert.equal(wan.mac, WAN_FACTORY_MAC);
  assert.equal(wan.factory_mac, WAN_FACTORY_MAC);
  assert.deepEqual(wan.clone, { enabled: false, mac: '' });
  assert.equal(wan.lease, null, 'the ISP does not serve the factory MAC');
  assert.equal(wan.probe_timeout_ms, 3000);
  assert.ok(Math.abs(wan.time - Date.now() / 1000) < 5, `appliance time ${wan.time}`);
  const lan = await status('get', { ifname: 'eth1' });
  assert.deepEqual(lan.ipv4, { address: '192.168.77.1', prefix: 24, gateway: null });
  assert.equal(lan.lease, null);

  assert.deepEqual(await sim.api('get', {}, STATUS_API), { success: false, error: { code: 4302, detail: 'ifname' } });
  assert.deepEqual(await sim.api('get', { ifname: 'eth7' }, STATUS_API), { success: false, error: { code: 4300, detail: null } });
});

test("a refused WAN switch leaves its reason in the appliance's log", { skip: SIM_SKIP }, async () => {
  const { cursor } = await status('log', { limit: 0 });
  const r = await sim.api('set', { ifname: 'eth0', enabled: true, mac: UNSERVED });
  assert.deepEqual(r, { success: false, error: { code: 4300, detail: null } });
  // The line reaches the log through syslogd, a moment after the answer.
  const reason = `no DHCP offer for ${colon(UNSERVED)} on eth0 within 3000 ms`;
  const log = await waitFor('the reason in the log', async () => {
    const l = await status('log', { cursor, host_only: true });
    return l.lines.some((x) => x.endsWith(`kolv-webapid: ${reason}`)) && l;
  }, 5000);
  assert.ok(log.lines.some((l) => / kolv-webapid: macclone_handler\.cpp:\d+ _strMAC = 020000000e01$/.test(l)), log.lines.join('\n'));
  assert.ok(log.lines.every((l) => l.includes(' kolv-webapid: ')), 'host_only gives only the host\'s lines');
  assert.equal(log.gap, false);
  // The same lines are in the files in the state folder.
  const files = ['messages.0', 'messages'].map((f) => join(sim.state, 'log', 'appliance', f)).filter(existsSync);
  assert.match(files.map((f) => readFileSync(f, 'utf8')).join(''), new RegExp(reason));
});

test('a served MAC: the status shows it live, the stored setting and the lease', { skip: SIM_SKIP }, async () => {
  const r = await sim.api('set', { ifname: 'eth0', enabled: true, mac: PC_MAC });
  assert.equal(r.success, true, JSON.stringify(r));
  const wan = await waitFor('the lease on the cloned MAC', async () => {
    const s = await status('get', { ifname: 'eth0' });
    return s.lease && s.mac === PC_MAC && s;
  }, SWITCH_MS, 250);
  assert.deepEqual(wan.clone, { enabled: true, mac: PC_MAC });
  assert.equal(wan.factory_mac, WAN_FACTORY_MAC);
  assert.match(wan.ipv4.address, /^10\.77\.0\.\d+$/);
  assert.deepEqual({ prefix: wan.ipv4.prefix, gateway: wan.ipv4.gateway }, { prefix: 24, gateway: '10.77.0.1' });
  assert.equal(wan.lease.address, wan.ipv4.address);
  assert.equal(wan.lease.server, '10.77.0.1');
  assert.equal(wan.lease.seconds, 600);
  assert.equal(wan.lease.expires - wan.lease.obtained, 600);
  assert.ok(Math.abs(wan.lease.obtained - wan.time) < SWITCH_MS / 1000, JSON.stringify(wan));

  // ctl status tells the same in words and readable times.
  const out = await sim.ctl('status');
  assert.match(out, new RegExp(`^eth0 \\(WAN\\)  mac ${colon(PC_MAC)}  ipv4 ${wan.ipv4.address.replaceAll('.', '\\.')}/24`, 'm'));
  assert.match(out, /^ {2}lease 10\.77\.0\.\d+ from 10\.77\.0\.1, obtained \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+m \d\ds ago\), expires \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(in \d+m \d\ds\)$/m);
  assert.match(out, new RegExp(`^ {2}${colon(PC_MAC)}  10\\.77\\.0\\.\\d+  expires \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(in \\d+m \\d\\ds\\)$`, 'm'));
  assert.match(out, new RegExp(`^stored setting \\(/etc/kolvinfo\\.conf\\):\n {2}eth0: cloning on, MAC ${PC_MAC}\n`, 'm'));
});

test('ctl status shows each stored clone key as the module reads it: escapes decoded', { skip: SIM_SKIP }, async () => {
  const readConf = () => sim.exec('appliance', 'sh', '-c', 'cat /etc/kolvinfo.conf 2>/dev/null || true');
  const writeConf = (text) => sim.exec('appliance', 'sh', '-c',
    'printf %s "$1" >/etc/kolvinfo.conf.new && mv /etc/kolvinfo.conf.new /etc/kolvinfo.conf', '_', text);
  const before = await readConf();
  const others = before.split('\n').filter((l) => l && !l.startsWith('macclone_eth1='));
  // eth1's line in the file (null: none), what the status says of it, get's answer.
  const cases = [
    ['macclone_eth1="a\\"b\\\\c"', 'cloning on, MAC a"b\\c', { mac: 'a"b\\c', enabled: true }],
    ['macclone_eth1="02:5a:00:00:00:\\x30c"', 'cloning on, MAC 02:5a:00:00:00:0c', { mac: '02:5a:00:00:00:0c', enabled: true }],
    ['macclone_eth1=025a0000000d', 'cloning on, MAC 025a0000000d', { mac: '025a0000000d', enabled: true }],
    ['macclone_eth1=""', 'cloning off', { mac: '', enabled: false }],
    [null, 'cloning off (not stored)', { mac: '', enabled: false }],
  ];
  try {
    for (const [line, shown, data] of cases) {
      await writeConf([...others, ...(line ? [line] : [])].map((l) => `${l}\n`).join(''));
      const out = await sim.ctl('status');
      assert.equal(out.split('\n').find((l) => l.startsWith('  eth1: ')), `  eth1: ${shown}`, `${line}\n${out}`);
      assert.deepEqual((await sim.api('get', { ifname: 'eth1' })).data, { ifname: 'eth1', ...data }, line);
    }
  } finally {
    await writeConf(before);
  }
  assert.equal(await readConf(), before);
});

test('the log file rotates at its cap, and reading goes on across it', { skip: SIM_SKIP }, async () => {
  const dir = join(sim.state, 'log', 'appliance');
  // The file is renamed and made anew at a rotation: an instant without it.
  const inode = () => {
    for (;;) {
      try { return statSync(join(dir, 'messages')).ino; } catch (e) { if (e.code !== 'ENOENT') throw e; }
    }
  };
  const { cursor } = await status('log', { limit: 0 });
  const first = inode();
  // Refused calls on the LAN are quick and log some lines each; a call logs less than
  // the cap, so this rotates once.
  let calls = 0;
  while (inode() === first && calls < 60) {
    await sim.api('set', { ifname: 'eth1', enabled: true, mac: `zz${calls}` });
    calls++;
  }
  assert.notEqual(inode(), first, 'no rotation');
  assert.equal(statSync(join(dir, 'messages.0')).ino, first);
  for (const f of ['messages', 'messages.0']) assert.ok(statSync(join(dir, f)).size <= LOG_CAP, f);
  const log = await waitFor('the lines of every call', async () => {
    const l = await status('log', { cursor, limit: 1000 });
    return l.lines.some((x) => x.endsWith(`_strMAC = zz${calls - 1}`)) && l;
  }, 5000);
  assert.equal(log.gap, false);
  for (let i = 0; i < calls; i++) {
    assert.ok(log.lines.some((l) => l.endsWith(`_strMAC = zz${i}`)), `call ${i} of ${calls}:\n${log.lines.join('\n')}`);
  }
});

test('an unplugged WAN shows no carrier, and its carrier again once plugged', { skip: SIM_SKIP }, async () => {
  await sim.ctl('wan-unplug');
  try {
    const down = await waitFor('no carrier', async () => {
      const s = await status('get', { ifname: 'eth0' });
      return !s.link.carrier && s;
    }, 5000);
    assert.equal(down.link.up, true, 'the interface itself stays up');
  } finally {
    await sim.ctl('wan-plug');
  }
  await waitFor('the carrier back', async () => (await status('get', { ifname: 'eth0' })).link.carrier, 5000);
});

test('the host does not warn that the LAN address is reachable', { skip: SIM_SKIP }, () => {
  assert.doesNotMatch(readFileSync(join(sim.state, 'log', 'host.log'), 'utf8'), /reachable from other machines/);
});

test('ISP registrations: only unicast MACs, and only known ones can go', { skip: SIM_SKIP }, async () => {
  const cases = [
    ['isp-register', '01:00:5e:00:00:01', /^kolv-sim: 01:00:5e:00:00:01 is not a unicast MAC address/],
    ['isp-register', 'ff:ff:ff:ff:ff:ff', /^kolv-sim: ff:ff:ff:ff:ff:ff is not a unicast MAC address/],
    ['isp-register', '000000000000', /^kolv-sim: 00:00:00:00:00:00 is not a unicast MAC address/],
    ['isp-unregister', '02:00:00:00:0e:09', /^kolv-sim: 02:00:00:00:0e:09 is not registered at the ISP/],
  ];
  for (const [cmd, mac, message] of cases) {
    await assert.rejects(sim.ctl(cmd, mac), (e) => message.test(e.message.split('\n').find((l) => l.startsWith('kolv-sim:')) ?? ''), `${cmd} ${mac}`);
  }
  assert.deepEqual((await sim.ctl('isp-list')).trim().split('\n'), [colon(PC_MAC)]);
});

test('started with SIGINT ignored, it says to use SIGTERM', { skip: SIM_SKIP }, async () => {
  // A state folder locked by another run ends this one early, after the note and
  // before anything is made.
  const state = mkdtempSync(join(tmpdir(), 'kolv-sim-'));
  try {
    const stderr = await new Promise((res) => {
      execFile('flock', ['-o', join(state, '.lock'), 'sh', '-c', 'trap "" INT; exec "$@"', 'sh', KOLV_SIM, 'run',
        '--state', state, '--port', '1', '--build', BUILD_DIR], { timeout: 60000 },
      (err, _out, errText) => res(errText));
    });
    assert.match(stderr, /^kolv-sim: SIGINT is ignored \(started in the background\?\): stop it with SIGTERM: kill \d+\nkolv-sim: another kolv-sim runs with the state folder /);
  } finally {
    rmSync(state, { recursive: true, force: true });
  }
});
