// SPDX-License-Identifier: Apache-2.0
// The emulator's own life: factory reset, refusals with one clear message and nothing
// left behind, and an unprivileged run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import {
  startSim, freePort, macOf, within, KOLV_SIM, BUILD_DIR, LAN_FACTORY_MAC, PC_MAC, SIM_SKIP,
} from './harness.mjs';

// Runs kolv-sim to its end: {code, stdout, stderr}.
function kolvSim(args, { prefix = [] } = {}) {
  const argv = [...prefix, KOLV_SIM, ...args];
  return new Promise((res) => {
    execFile(argv[0], argv.slice(1), { timeout: 60000 }, (err, stdout, stderr) =>
      res({ code: err ? err.code : 0, stdout, stderr }));
  });
}

// Processes whose command line names `text` (the state folder).
function processesNaming(text) {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(text); } catch { return false; }
  });
}

const tempState = () => mkdtempSync(join(tmpdir(), 'kolv-sim-'));

test('--reset starts from factory state; a second instance on a running state is refused', { skip: SIM_SKIP }, async () => {
  const sim = await startSim();
  try {
    const CLONE = '025a00000002';
    assert.equal((await sim.api('set', { ifname: 'eth1', enabled: true, mac: CLONE })).success, true);
    await sim.ctl('isp-register', '02:00:00:00:0e:03');

    const second = await kolvSim(['run', '--state', sim.state, '--port', String(await freePort()), '--build', BUILD_DIR]);
    assert.equal(second.code, 1);
    assert.match(second.stderr, /^kolv-sim: another kolv-sim runs with the state folder /);
    assert.equal(second.stderr.trim().split('\n').length, 1, second.stderr);
    // The running one is untouched.
    assert.deepEqual((await sim.api('get', { ifname: 'eth1' })).data, { ifname: 'eth1', mac: CLONE, enabled: true });

    await sim.restart({ reset: true });
    assert.deepEqual((await sim.api('get', { ifname: 'eth1' })).data, { ifname: 'eth1', mac: '', enabled: false });
    assert.equal(macOf(await sim.exec('appliance', 'cat', '/sys/class/net/eth1/address')), LAN_FACTORY_MAC);
    assert.deepEqual((await sim.ctl('isp-list')).trim().split('\n'), ['02:6b:6f:00:00:a1']);
  } finally {
    await sim.stop();
  }
});

test('a port in use: one clear line, and nothing of the instance is left', { skip: SIM_SKIP }, async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const { port } = blocker.address();
  const state = tempState();
  try {
    const r = await kolvSim(['run', '--state', state, '--port', String(port), '--build', BUILD_DIR]);
    assert.equal(r.code, 1);
    assert.match(r.stderr, new RegExp(`kolv-sim: kolv-sim-forward: cannot listen on 127\\.0\\.0\\.1:${port}: Address already in use`));
    assert.equal(r.stdout, '');
    assert.deepEqual(processesNaming(state), []);
    assert.equal(existsSync(join(state, 'run')), false);
  } finally {
    blocker.close();
    rmSync(state, { recursive: true, force: true });
  }
});

test('a stored setting that cannot be read: the boot says so and stops, and nothing is left', { skip: SIM_SKIP }, async () => {
  const state = tempState();
  try {
    writeFileSync(join(state, 'kolv-sim.state'), '');
    mkdirSync(join(state, 'etc', 'kolvinfo.conf'), { recursive: true });  // a folder, not a file
    const r = await kolvSim(['run', '--state', state, '--port', String(await freePort()), '--build', BUILD_DIR]);
    assert.equal(r.code, 1);
    // The boot takes cloning as off on the factory MACs, says why, and fails.
    assert.match(r.stderr, /^kolv-sim: boot failed \(see \S+\/log\/boot\.log\)\nkolv-sim: start failed; logs in /m);
    const log = readFileSync(join(state, 'log', 'boot.log'), 'utf8');
    assert.match(log, /eth0: cannot read macclone_eth0 in \/etc\/kolvinfo\.conf: .*; taking cloning as off$/m);
    assert.match(log, /eth0: cloning is off; using the factory MAC 02:6b:6f:00:00:10$/m);
    assert.equal(r.stdout, '');
    assert.deepEqual(processesNaming(state), []);
    assert.equal(existsSync(join(state, 'run')), false);
  } finally {
    rmSync(state, { recursive: true, force: true });
  }
});

test('refusals: bad arguments, a folder that is not a state folder, no running instance', async () => {
  const notOurs = tempState();
  writeFileSync(join(notOurs, 'thesis.txt'), 'keep me');
  const idle = tempState();
  try {
    const cases = [
      [['run', '--state', idle], /^kolv-sim: --port PORT \(1-65535\) is required$/],
      [['run', '--state', idle, '--port', '70000'], /^kolv-sim: --port PORT \(1-65535\) is required$/],
      [['run', '--state', idle, '--port', '1', '--registered', 'xyz', '--build', BUILD_DIR], /^kolv-sim: --registered: "xyz" is not a MAC address$/],
      [['run', '--state', idle, '--port', '1', '--lease-s', '60', '--build', BUILD_DIR], /^kolv-sim: --lease-s takes 120-86400 seconds /],
      [['run', '--state', idle, '--port', '1', '--lease-s', '2h', '--build', BUILD_DIR], /^kolv-sim: --lease-s takes 120-86400 seconds /],
      [['run', '--state', notOurs, '--port', '1', '--reset', '--build', BUILD_DIR], /is not a kolv-sim state folder/],
      [['run', '--state', idle, '--port', '1', '--build', join(idle, 'nowhere')], /^kolv-sim: no build folder /],
      [['ctl', '--state', idle, 'status'], /^kolv-sim: no emulator runs with the state folder /],
      [['ctl', '--state', idle, 'isp-register', PC_MAC], /^kolv-sim: no emulator runs with the state folder /],
    ];
    for (const [args, message] of cases) {
      const r = await kolvSim(args);
      assert.notEqual(r.code, 0, args.join(' '));
      assert.match(r.stderr.trim(), message, args.join(' '));
      assert.equal(r.stderr.trim().split('\n').length, 1, r.stderr);
    }
    assert.equal(readFileSync(join(notOurs, 'thesis.txt'), 'utf8'), 'keep me');
  } finally {
    rmSync(notOurs, { recursive: true, force: true });
    rmSync(idle, { recursive: true, force: true });
  }
});

test('without user namespaces and without root it refuses with one line', async (t) => {
  // A process in a user namespace where it is not mapped may not create another:
  // the situation of a machine that forbids them.
  if ((await kolvSim(['check'], { prefix: ['unshare', '--user', '--'] })).stderr.startsWith('unshare:')) {
    return t.skip('no user namespaces here to stand for such a machine');
  }
  const state = tempState();
  try {
    const r = await kolvSim(['run', '--state', state, '--port', String(await freePort()), '--build', BUILD_DIR],
      { prefix: ['unshare', '--user', '--'] });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^kolv-sim: this machine does not let unprivileged users create user namespaces, and you are not root: /);
    assert.equal(r.stderr.trim().split('\n').length, 1, r.stderr);
    assert.deepEqual(readdirSync(state), []);
  } finally {
    rmSync(state, { recursive: true, force: true });
  }
});

// The two other ways to run, from a suite that runs as root: as an unprivileged user
// (skipped where that user cannot reach the source and build folders), and as root
// without a user namespace, as on machines that forbid them.
const isRoot = process.getuid() === 0;
const hasTuser = readFileSync('/etc/passwd', 'utf8').split('\n').some((l) => l.startsWith('tuser:'));
const modes = [
  ['unprivileged, in a user namespace', { user: 'tuser' }, '1',
    !isRoot ? 'the suite already runs unprivileged' : !hasTuser && 'no user tuser'],
  ['as root without a user namespace', { env: { KOLV_SIM_USERNS: '0' } }, '0', !isRoot && 'needs root'],
];
for (const [name, options, userns, skip] of modes) {
  test(`runs ${name}: API, ARP, immediate apply, teardown`, { skip: SIM_SKIP || skip }, async (t) => {
    if (options.user) {
      const reach = await new Promise((res) => execFile('setpriv', ['--reuid=tuser', '--regid=tuser', '--clear-groups', '--',
        'test', '-x', KOLV_SIM, '-a', '-x', join(BUILD_DIR, 'host', 'kolv-webapid')], (err) => res(!err)));
      if (!reach) return t.skip(`tuser cannot reach ${KOLV_SIM} and ${BUILD_DIR}`);
    }
    const machineConf = () => (existsSync('/etc/kolvinfo.conf') ? readFileSync('/etc/kolvinfo.conf', 'utf8') : null);
    const confBefore = machineConf();
    const sim = await startSim(options);
    try {
      assert.equal(readFileSync(join(sim.state, 'run', 'userns'), 'utf8').trim(), userns);
      assert.deepEqual(await sim.api('getRemoteMACAddress'), { success: true, data: { mac: PC_MAC } });
      const r = await sim.api('set', { ifname: 'eth1', enabled: true, mac: '025a00000003' });
      assert.equal(r.success, true, JSON.stringify(r));
      assert.equal(macOf(await sim.exec('appliance', 'cat', '/sys/class/net/eth1/address')), '025a00000003');
      assert.match(await sim.exec('appliance', 'cat', '/etc/kolvinfo.conf'), /^macclone_eth1="025a00000003"$/m);
      // Stored in the state folder, nowhere else.
      assert.match(readFileSync(join(sim.state, 'etc', 'kolvinfo.conf'), 'utf8'), /^macclone_eth1="025a00000003"$/m);
      assert.equal(machineConf(), confBefore);
    } finally {
      await sim.stop();
    }
  });
}

// A part that ends by itself stops the instance: it is named, with how it ended, on
// the terminal and in the log, and the teardown leaves nothing.
const parts = [
  ['the ISP\'s DHCP server', (sim) => sim.exec('isp', 'sh', '-c', 'kill -KILL "$(cat "$1")"', '_', join(sim.state, 'run', 'dnsmasq.nspid')),
    /the ISP's DHCP server \(dnsmasq, see \S+\/isp\.log\) ended by itself: signal KILL/],
  ['the web API host', (sim) => sim.exec('appliance', 'sh', '-c', 'kill -TERM $(busybox pidof kolv-webapid)'),
    /the web API host \(kolv-webapid, see \S+\/host\.log\) ended by itself: exit status 0/],
  ['a namespace holder', (sim) => process.kill(Number(readFileSync(join(sim.state, 'run', 'client.pid'), 'utf8')), 'SIGKILL'),
    /the client namespace's holder ended by itself: signal KILL/],
  ['the appliance\'s syslog daemon', (sim) => sim.exec('appliance', 'sh', '-c',
    'for p in /proc/[0-9]*; do case $(tr "\\0" " " <$p/cmdline) in *busybox\\ syslogd\\ *) kill -KILL ${p#/proc/} ;; esac; done'),
    /the appliance's syslog \(busybox syslogd, see \S+\/syslogd\.log\) ended by itself: signal KILL/],
];
for (const [name, end, message] of parts) {
  test(`${name} ends by itself: named with how it ended, then a clean stop`, { skip: SIM_SKIP }, async () => {
    const sim = await startSim();
    try {
      await end(sim);
      const { code } = await within(sim.exited(), 30000, `kolv-sim to stop\n${sim.output()}`);
      assert.equal(code, 1);
      assert.match(sim.output(), new RegExp(`^kolv-sim: ${message.source}$`, 'm'));
      assert.match(readFileSync(join(sim.state, 'log', 'kolv-sim.log'), 'utf8'), message);
    } finally {
      await sim.stop({ code: sim.alive() ? 0 : 1 });
    }
  });
}
