// SPDX-License-Identifier: Apache-2.0
// Attack replay against a fresh emulator (scripts/attack), bounded in count and time:
// hostile requests, idle and slow connections, and calls that stall the dispatcher
// (a set on the DHCP WAN with a MAC the ISP does not serve: a 3 s probe each). All of
// it comes through the forwarder, that is from the PC's own address, as a browser's
// requests do. Meanwhile a legitimate client calls `get` every 250 ms; the report says
// what it saw in each phase. Fails when the host stopped answering it or died.
//
//   node tests/e2e/attack.mjs [SECONDS_PER_PHASE]
import net from 'node:net';
import { readFileSync, readdirSync, readlinkSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startSim, SIM_SKIP } from './harness.mjs';

const phaseS = Number(process.argv[2] || 20);
if (SIM_SKIP) {
  console.error(`attack: the emulator cannot run here: ${SIM_SKIP}`);
  process.exit(2);
}
const sim = await startSim();
const { port } = sim;
const namespaces = new Set(sim.namespaces());
const hostPid = (() => {
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (!['net', 'pid'].some((t) => namespaces.has(readlinkSync(`/proc/${p}/ns/${t}`)))) continue;
      if (readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0].endsWith('/kolv-webapid')) return Number(p);
    } catch { /* gone */ }
  }
  throw new Error('no kolv-webapid in the instance');
})();
const API = 'KOLV.Core.Network.MACClone';

function raw(data, { timeoutMs = 5000, halfClose = false } = {}) {
  return new Promise((res) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const done = () => { s.destroy(); res(got); };
    s.setTimeout(timeoutMs, done);
    s.on('data', (d) => { got += d; });
    s.on('error', done);
    s.on('close', done);
    s.on('connect', () => { s.write(data); if (halfClose) s.end(); });
  });
}

// The admin's session: the attack's own calls carry it, so that they reach the
// dispatcher (without it they would be refused at the door).
const { headers: auth } = await sim.session();
const authLines = Object.entries(auth).map(([k, v]) => `${k}: ${v}\r\n`).join('');
const post = (body, extra = '') =>
  `POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n${authLines}${extra}` +
  `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const getBody = JSON.stringify({ api: API, version: 1, method: 'get', params: { ifname: 'eth0' } });

// The hostile mix: framing tricks, hosts and origins of others, malformed and huge
// bodies, deep JSON, bytes flipped in a good request.
let seed = 12345;
const rnd = (n) => { seed = (seed * 1103515245 + 12345) >>> 0; return (seed >>> 8) % n; };
function hostile() {
  const good = post(getBody);
  switch (rnd(12)) {
    case 0: return post(getBody, 'Content-Length: 3\r\n');
    case 1: return post(getBody, 'Host: evil.example\r\n');
    case 2: return post(getBody, 'Transfer-Encoding: chunked\r\n');
    case 3: return good.replace(`Host: 127.0.0.1:${port}`, 'Host: rebind.example');
    case 4: return post(getBody, 'Origin: http://evil.example\r\n');
    case 5: return post('['.repeat(5000) + ']'.repeat(5000));
    case 6: return post('{"api":' + '"x",'.repeat(20000) + '"y"}');
    case 7: return `GET /${'../'.repeat(50)}etc/passwd HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
    case 8: return `POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX: ${'a'.repeat(40000)}\r\n\r\n`;
    case 9: return post(JSON.stringify({ api: API, version: 1, method: 'set', params: { ifname: 'eth0; reboot', enabled: true, mac: '$(reboot)' } }));
    case 10: return Buffer.from(Array.from({ length: 200 }, () => rnd(256)));
    default: {
      const b = Buffer.from(good);
      for (let i = 0; i < 4; ++i) b[rnd(b.length)] = rnd(256);
      return b;
    }
  }
}

// The legitimate client: one get at a time, every 250 ms.
const seen = [];
let watching = true;
async function legit() {
  while (watching) {
    const t0 = Date.now();
    let status = 0;
    try {
      const r = await sim.post(getBody);
      status = r.status === 200 && r.json?.success ? 200 : r.status;
    } catch { status = 0; }
    seen.push({ at: t0, ms: Date.now() - t0, status });
    await new Promise((r) => setTimeout(r, 250));
  }
}

async function phase(name, run) {
  const from = Date.now();
  const stats = await run(from + phaseS * 1000);
  const mine = seen.filter((s) => s.at >= from);
  const ok = mine.filter((s) => s.status === 200);
  const ms = ok.map((s) => s.ms).sort((a, b) => a - b);
  const pct = (p) => (ms.length ? ms[Math.min(ms.length - 1, Math.floor(p * ms.length))] : '-');
  const busy = mine.filter((s) => s.status === 503).length;
  return { name, ...stats, legit: mine.length, ok: ok.length, busy, other: mine.length - ok.length - busy,
    p50: pct(0.5), p95: pct(0.95), max: ms.length ? ms[ms.length - 1] : '-' };
}

const logSize = () => statSync(join(sim.state, 'log', 'host.log')).size;
const log0 = logSize();
const watcher = legit();
const results = [];

results.push(await phase('baseline', async (until) => {
  while (Date.now() < until) await new Promise((r) => setTimeout(r, 200));
  return { sent: 0 };
}));

results.push(await phase('hostile requests', async (until) => {
  let sent = 0;
  while (Date.now() < until && sent < 20000) {
    await Promise.all(Array.from({ length: 32 }, () => raw(hostile(), { timeoutMs: 2000, halfClose: rnd(2) === 0 })));
    sent += 32;
  }
  return { sent };
}));

results.push(await phase('200 idle and slow connections', async (until) => {
  const socks = [];
  let opened = 0;
  const open = (i) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.on('close', () => { socks[i] = null; });
    if (i % 2) s.on('connect', () => s.write(post(getBody).slice(0, 20)));
    socks[i] = s;
    opened++;
  };
  for (let i = 0; i < 200; ++i) open(i);
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, 500));
    for (let i = 0; i < 200; ++i) {
      if (!socks[i]) open(i);  // closed by the host: opened again
      else if (i % 2) socks[i].write('x');
    }
  }
  socks.forEach((s) => s && s.destroy());
  return { sent: opened };
}));

results.push(await phase('dispatcher stall (sets with an unserved MAC)', async (until) => {
  const stall = post(JSON.stringify({ api: API, version: 1, method: 'set', params: { ifname: 'eth0', enabled: true, mac: '020000000e01' } }));
  let sent = 0;
  const answers = {};
  while (Date.now() < until) {
    const got = await Promise.all(Array.from({ length: 10 }, () => raw(stall, { timeoutMs: 40000 })));
    for (const g of got) {
      const code = (g.match(/^HTTP\/1\.1 (\d+)/) || [])[1] || 'none';
      answers[code] = (answers[code] || 0) + 1;
    }
    sent += 10;
  }
  return { sent, answers: JSON.stringify(answers) };
}));

watching = false;
await watcher;
let alive = true;
try { process.kill(hostPid, 0); } catch { alive = false; }
const logBytes = logSize() - log0;
const logLines = readFileSync(join(sim.state, 'log', 'host.log'), 'utf8').split('\n').length;
await sim.stop().catch((e) => console.log(`attack: teardown: ${e.message.split('\n')[0]}`));

console.log('\nphase                                         sent  legit    ok  503  fail   p50   p95    max ms');
for (const r of results) {
  console.log(`${r.name.padEnd(44)} ${String(r.sent).padStart(6)} ${String(r.legit).padStart(6)} ${String(r.ok).padStart(5)} ` +
    `${String(r.busy).padStart(4)} ${String(r.other).padStart(5)} ${String(r.p50).padStart(5)} ${String(r.p95).padStart(5)} ` +
    `${String(r.max).padStart(6)}${r.answers ? `  stall answers ${r.answers}` : ''}`);
}
console.log(`attack: host ${alive ? 'alive' : 'DEAD'}; its log grew by ${logBytes} bytes (${logLines} lines in all)`);
const failed = !alive || results.some((r) => r.ok === 0 || r.other > 0);
console.log(`attack: ${failed ? 'FAILED: the legitimate client went unanswered' : 'ok: the legitimate client was answered throughout'}`);
process.exit(failed ? 1 : 0);
