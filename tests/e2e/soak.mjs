// SPDX-License-Identifier: Apache-2.0
// Soak of the emulated appliance (scripts/soak): mixed calls for MINUTES with every
// answer checked, the host sampled every INTERVAL seconds (RSS, descriptors, threads,
// zombies and stray processes in the instance), then power loss at random points of
// the WAN switch. Prints the table and fails on a wrong answer, on growth, or on a
// failed power-loss point.
//
//   node tests/e2e/soak.mjs MINUTES INTERVAL_S POWERLOSS_POINTS
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startSim, waitFor, macOf, PC_MAC, WAN_FACTORY_MAC, LAN_FACTORY_MAC, ISP_NET, SIM_SKIP } from './harness.mjs';
import { powerLossTrial } from './powerloss.mjs';

const minutes = Number(process.argv[2] || 10);
const intervalS = Number(process.argv[3] || 30);
const powerLossPoints = Number(process.argv[4] || 20);
if (SIM_SKIP) {
  console.error(`soak: the emulator cannot run here: ${SIM_SKIP}`);
  process.exit(2);
}

const sim = await startSim({ registered: [WAN_FACTORY_MAC, PC_MAC] });
const namespaces = new Set(sim.namespaces());  // its network and PID namespaces
const inInstance = (p) => ['net', 'pid'].some((t) => {
  try { return namespaces.has(readlinkSync(`/proc/${p}/ns/${t}`)); } catch { return false; }
});

// The host: the instance's kolv-webapid process.
const hostPid = (() => {
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p) || !inInstance(p)) continue;
    try {
      if (readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0].endsWith('/kolv-webapid')) return Number(p);
    } catch { /* gone */ }
  }
  throw new Error('no kolv-webapid in the instance');
})();

function statusOf(pid) {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => (s.match(new RegExp(`^${k}:\\s*(\\S+)`, 'm')) || [])[1];
  return { rssKb: Number(field('VmRSS')), threads: Number(field('Threads')), state: field('State') };
}

// The processes of the instance by program name, and its zombies.
function census() {
  const byName = {};
  let zombies = 0;
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (!inInstance(p)) continue;
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      // By argv[0]: the DHCP client is busybox running as udhcpc.
      const argv0 = readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0];
      const name = argv0 ? argv0.split('/').pop() : stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      if (state === 'Z') zombies++;
      byName[name] = (byName[name] || 0) + 1;
    } catch { /* gone */ }
  }
  return { byName, zombies, total: Object.values(byName).reduce((a, b) => a + b, 0) };
}

function sample(calls, wrong) {
  const st = statusOf(hostPid);
  const fds = readdirSync(`/proc/${hostPid}/fd`).length;
  const c = census();
  return { t: Math.round((Date.now() - started) / 1000), rssKb: st.rssKb, fds, threads: st.threads,
    zombies: c.zombies, procs: c.total, udhcpc: c.byName.udhcpc || 0, calls, wrong };
}

const wrongs = [];
let calls = 0;
let lanChangedAt = 0;
let lanMisses = 0;
let switches = 0;
const check = (what, ok, detail) => {
  calls++;
  if (!ok && wrongs.length < 50) wrongs.push(`${what}: ${detail}`);
  if (!ok) wrongs.total = (wrongs.total || 0) + 1;
};

const HEX12 = /^[0-9a-f]{12}$/;
const started = Date.now();
const end = started + minutes * 60000;
let stopping = false;

// Readers: get of both interfaces, the client's own MAC, the page, a refused request.
async function reader(n) {
  while (!stopping) {
    const step = (calls + n) % 5;
    try {
      if (step === 0 || step === 1) {
        const ifname = step ? 'eth1' : 'eth0';
        const r = await sim.api('get', { ifname });
        check(`get ${ifname}`, r.success && r.data.ifname === ifname && typeof r.data.enabled === 'boolean' &&
          (r.data.enabled ? HEX12.test(macOf(r.data.mac)) : true), JSON.stringify(r));
      } else if (step === 2) {
        const asked = Date.now();
        const r = await sim.api('getRemoteMACAddress');
        // A LAN MAC change flushes the appliance's ARP table: until the PC is heard
        // again the module finds no entry (4300). That is expected; it is counted apart.
        if (!r.success && r.error?.code === 4300 && asked - lanChangedAt < 3000) lanMisses++;
        else check('getRemoteMACAddress', r.success && macOf(r.data.mac) === PC_MAC, JSON.stringify(r));
      } else if (step === 3) {
        const r = await fetch(sim.url, { signal: AbortSignal.timeout(20000) });
        const text = await r.text();
        check('GET /', r.status === 200 && text.includes('<'), `HTTP ${r.status}`);
      } else {
        const r = await sim.post('{"api":', { 'Content-Type': 'application/json' });
        check('bad JSON', r.status === 400 && r.json?.error?.code === 4000, `HTTP ${r.status} ${r.text}`);
      }
    } catch (e) {
      check('call', false, e.message.split('\n')[0]);
    }
  }
}

// The writer: the WAN cloned and back now and then (probe, switch, lease), and the
// LAN's setting (static: applied at once) between two MACs.
async function writer() {
  let cloned = false;
  let lan = 0;
  while (!stopping) {
    try {
      cloned = !cloned;
      const r = await sim.api('set', cloned ? { ifname: 'eth0', enabled: true, mac: PC_MAC } : { ifname: 'eth0', enabled: false });
      check('set eth0', r.success, JSON.stringify(r));
      const want = cloned ? PC_MAC : WAN_FACTORY_MAC;
      await waitFor('eth0 to switch', async () =>
        macOf(await sim.exec('appliance', 'cat', '/sys/class/net/eth0/address')) === want, 30000);
      const addr = await waitFor('a WAN lease', async () => {
        const out = await sim.exec('appliance', 'ip', '-4', '-o', 'addr', 'show', 'dev', 'eth0');
        return (out.match(/inet (\d+\.\d+\.\d+\.\d+)/) || [])[1];
      }, 30000);
      check('WAN lease', addr.startsWith(ISP_NET), addr);
      switches++;
      const g = await sim.api('get', { ifname: 'eth0' });
      check('get after set', g.success && g.data.enabled === cloned && (!cloned || macOf(g.data.mac) === PC_MAC),
        JSON.stringify(g));
      lan = 1 - lan;
      const lanMac = lan ? '026b6f0000b1' : LAN_FACTORY_MAC;
      lanChangedAt = Date.now();
      const l = await sim.api('set', lan ? { ifname: 'eth1', enabled: true, mac: lanMac } : { ifname: 'eth1', enabled: false });
      check('set eth1', l.success, JSON.stringify(l));
      await waitFor('eth1 to switch', async () =>
        macOf(await sim.exec('appliance', 'cat', '/sys/class/net/eth1/address')) === lanMac, 10000);
      lanChangedAt = Date.now();
    } catch (e) {
      check('switch', false, e.message.split('\n')[0]);
    }
    await new Promise((r) => setTimeout(r, 2000));
  }
}

const samples = [sample(0, 0)];
const sampler = setInterval(() => samples.push(sample(calls, wrongs.total || 0)), intervalS * 1000);
const workers = [reader(0), reader(1), reader(2), writer()];
await new Promise((r) => setTimeout(r, Math.max(0, end - Date.now())));
stopping = true;
await Promise.all(workers);
clearInterval(sampler);
samples.push(sample(calls, wrongs.total || 0));

console.log('\n   t s   RSS KiB  fds  threads  zombies  procs  udhcpc    calls  wrong');
for (const s of samples) {
  console.log(`${String(s.t).padStart(6)} ${String(s.rssKb).padStart(9)} ${String(s.fds).padStart(4)} ` +
    `${String(s.threads).padStart(8)} ${String(s.zombies).padStart(8)} ${String(s.procs).padStart(6)} ` +
    `${String(s.udhcpc).padStart(7)} ${String(s.calls).padStart(8)} ${String(s.wrong).padStart(6)}`);
}

// Growth: from the first sample after warm-up (the second) to the last.
const problems = [];
const base = samples[Math.min(1, samples.length - 1)];
const last = samples[samples.length - 1];
if (last.fds > base.fds + 4) problems.push(`descriptors grew from ${base.fds} to ${last.fds}`);
if (last.threads > base.threads + 2) problems.push(`threads grew from ${base.threads} to ${last.threads}`);
if (last.rssKb > base.rssKb * 1.25 + 2048) problems.push(`RSS grew from ${base.rssKb} to ${last.rssKb} KiB`);
if (last.zombies > 0) problems.push(`${last.zombies} zombies`);
if (last.procs > samples[0].procs + 1) problems.push(`processes grew from ${samples[0].procs} to ${last.procs}`);
if (last.udhcpc > 2) problems.push(`${last.udhcpc} DHCP clients`);
if (wrongs.total) problems.push(`${wrongs.total} wrong answers of ${calls}, first: ${wrongs.slice(0, 5).join(' | ')}`);
await sim.stop().catch((e) => problems.push(e.message.split('\n')[0]));

// Power loss at random points of the WAN switch.
let lossFailed = 0;
for (let i = 0; i < powerLossPoints; ++i) {
  const delay = Math.floor(Math.random() * 200);
  try {
    const r = await powerLossTrial(delay);
    console.log(`power loss ${i + 1}/${powerLossPoints} at ${delay} ms: booted with ${r.stored}: ok`);
  } catch (e) {
    lossFailed++;
    console.log(`power loss ${i + 1}/${powerLossPoints} at ${delay} ms: FAILED: ${e.message.split('\n')[0]}`);
  }
}
if (lossFailed) problems.push(`${lossFailed} of ${powerLossPoints} power-loss points failed`);

console.log(`soak: ${minutes} min, ${calls} calls, ${wrongs.total || 0} wrong, ` +
  `${switches} WAN switches with a lease, ` +
  `${lanMisses} client MAC lookups missed just after a LAN MAC change, ` +
  `${powerLossPoints} power-loss points, ${problems.length ? 'FAILED' : 'ok'}`);
for (const p of problems) console.log(`soak: ${p}`);
process.exit(problems.length ? 1 : 0);
