// SPDX-License-Identifier: Apache-2.0
// Test harness for the emulated appliance (sim/kolv-sim), shared by the end-to-end
// and the browser tests.
//
//   import { startSim } from '../e2e/harness.mjs';
//   const sim = await startSim({ registered: ['026b6f0000a1'] });
//
// startSim(options) starts `kolv-sim run` with a fresh state folder (a temp folder)
// on a free port of 127.0.0.1 and resolves once it prints its ready line (bounded by
// START_TIMEOUT_MS). Options, all optional:
//   registered  MACs that the ISP serves (default: the LAN client's PC_MAC)
//   state       an existing state folder to use instead of a fresh one
//   port        a port instead of a free one
//   user        run unprivileged as this user, from root (e.g. 'tuser')
//   reset       start from factory state (--reset)
//   env         extra environment of kolv-sim run (e.g. {KOLV_SIM_USERNS: '0'})
//   sessionIdle the host's session idle timeout in seconds (default 300)
//   https       serve HTTPS, as kolv-sim does by default, with the appliance's own
//               self-signed certificate (STATE/host/tls-cert.pem); url is then
//               https://..., and api/post/login do not work (node's fetch takes no
//               certificate of its own). Without it the instance runs with --http.
//   leaseS      the ISP's lease time in seconds (--lease-s; 120 at least, default 600)
// The built programs come from $KOLV_BUILD_DIR (CTest sets it), else build/default.
//
// The sim object:
//   url                      'http://127.0.0.1:PORT/', the forwarder: the LAN client
//   port, state              the port and the state folder
//   api(method, params, api) POSTs a method of `api` (default: the MAC clone API)
//                            through the forwarder, logged in as the admin; resolves
//                            to the answer {success, data} / {success, error}
//   timedApi(method, params, api)  as api, over a plain socket: resolves to {answer,
//                            answeredAt}, answeredAt the wall-clock time (ms) at which
//                            the answer's first byte arrived
//   post(body, headers)      POST of /webapi/entry with the admin's session (logs in
//                            first, and again once when the session has ended);
//                            resolves to {status, json}
//   password()               the admin password kept in the state folder
//   login(user, password)    POST /webapi/login; resolves to {status, json, cookie,
//                            csrf, headers}: headers are those of calls in that session
//   session()                the admin's session (as login), made once
//   ctl(...args)             `kolv-sim ctl` (isp-register MAC, isp-down, status, ...);
//                            resolves to stdout, rejects on a non-zero exit
//   exec(ns, ...argv)        runs argv in 'appliance', 'isp' or 'client'; resolves
//                            to stdout, rejects on a non-zero exit
//   spawn(ns, ...argv)       the same as a ChildProcess that runs on (e.g. monitors)
//   probe(mac)               the appliance's DHCP probe on eth0 as `mac` (kolv-netctl
//                            probe): resolves to the offered address, or null
//   ispLog()                 the lines of the ISP's log (dnsmasq's, log/isp.log)
//   stop({code})             SIGTERM, then checks the teardown (exit status `code`,
//                            0 unless given; no
//                            process left in its namespaces, port free, no sanitizer
//                            report in its logs) and removes the state folder
//                            that startSim made (also when the check fails: the
//                            ends of its logs are in the error then)
//   kill()                   SIGKILL to kolv-sim (killed outright), then checks that
//                            its processes end all the same (bounded) and the port is
//                            free; the state folder stays (restart on it, or cleanup())
//   killed()                 true once kill() has ended it
//   alive()                  true while kolv-sim runs
//   exited()                 resolves to {code, signal} once kolv-sim has ended
//   namespaces()             its namespaces ('net:[N]', 'pid:[N]'), held open until
//                            stop() or kill() has checked them
//   pids()                   the pids of its parts, as kolv-sim recorded them
//   restart(options)         stop() (unless killed), then run again on the same state
//                            and port
// SIM_SKIP: false where this machine can run the emulator, else the reason (its one
// line): tests that start one pass it as their `skip` option.
// Also exported: waitFor(what, fn, ms) polls fn until it returns a truthy value (its
// result) with a bound; within(promise, ms, what) bounds a wait; the emulator's fixed
// addresses (PC_MAC, ...); macOf(text); colonOf(mac); dhcpLines(lines, kind, mac), the
// ISP log's lines of one DHCP message kind ('DHCPACK', 'DHCPNAK', ...) for a MAC.
import { spawn as spawnChild, execFile } from 'node:child_process';
import {
  closeSync, mkdtempSync, openSync, readFileSync, readdirSync, readlinkSync, rmSync, chownSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
export const SRC_DIR = resolve(here, '../..');
export const KOLV_SIM = join(SRC_DIR, 'sim', 'kolv-sim');
export const BUILD_DIR = process.env.KOLV_BUILD_DIR || join(SRC_DIR, 'build', 'default');

export const API = 'KOLV.Core.Network.MACClone';
export const STATUS_API = 'KOLV.Core.Network.Status';
export const WAN_FACTORY_MAC = '026b6f000010';
export const LAN_FACTORY_MAC = '026b6f000011';
export const PC_MAC = '026b6f0000a1';
export const LAN_IP = '192.168.77.1';
export const PC_IP = '192.168.77.100';
export const ISP_NET = '10.77.0.';

export const SIM_SKIP = await new Promise((res) => {
  execFile(KOLV_SIM, ['check'], (err, stdout, stderr) => res(err ? stderr.trim() || err.message : false));
});

export const START_TIMEOUT_MS = 90000;
const STOP_TIMEOUT_MS = 30000;
const CALL_TIMEOUT_MS = 20000;

// '02:6B:...' or '026b...' -> '026b6f0000a1'
export const macOf = (text) => text.trim().replace(/[:-]/g, '').toLowerCase();
// '026b6f0000a1' -> '02:6b:6f:00:00:a1'
export const colonOf = (mac) => mac.match(/../g).join(':');
export const dhcpLines = (lines, kind, mac) =>
  lines.filter((l) => l.includes(` ${kind}(eth0) `) && l.includes(` ${colonOf(mac)}`));

export async function waitFor(what, fn, ms = 20000, intervalMs = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= end) throw new Error(`timed out after ${ms} ms waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// The promise's result, or a rejection after ms.
export function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, rej) => { timer = setTimeout(() => rej(new Error(`timed out after ${ms} ms: ${what}`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

function portFree(port) {
  return new Promise((res) => {
    const s = net.createServer();
    s.once('error', () => res(false));
    s.listen(port, '127.0.0.1', () => s.close(() => res(true)));
  });
}

// uid/gid of a user, from /etc/passwd.
function account(user) {
  const line = readFileSync('/etc/passwd', 'utf8').split('\n').find((l) => l.split(':')[0] === user);
  if (!line) throw new Error(`no user ${user}`);
  const f = line.split(':');
  return { uid: Number(f[2]), gid: Number(f[3]) };
}

// The argv prefix of kolv-sim and its ctl commands: SIGTERM when this process ends
// (so an instance never outlives a test runner that was killed), and `user`'s ids when
// given (setpriv keeps the pid, so signals reach kolv-sim itself).
function prefixFor(user) {
  const ids = [];
  if (user) {
    const { uid, gid } = account(user);
    ids.push(`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups');
  }
  return ['setpriv', '--pdeathsig', 'TERM', ...ids, '--'];
}

function run(argv, { timeout = CALL_TIMEOUT_MS } = {}) {
  return new Promise((res, rej) => {
    execFile(argv[0], argv.slice(1), { timeout, maxBuffer: 16 << 20 }, (err, stdout, stderr) => {
      if (err) {
        err.message = `${argv.join(' ')}: ${err.message}\n${stderr}`;
        rej(err);
      } else res(stdout);
    });
  });
}

// The namespaces of a running instance, held open so that the kernel cannot give
// their numbers to new namespaces before the teardown is checked: the network
// namespaces of the appliance, the ISP and the client, and the instance's PID
// namespace (when it has one of its own). release() lets them go.
function holdNamespaces(state) {
  const fds = [];
  const ids = new Set();
  const hold = (pid, type) => {
    const path = `/proc/${pid}/ns/${type}`;
    fds.push(openSync(path, 'r'));  // first: the link below then names a held namespace
    ids.add(readlinkSync(path));
  };
  const pidOf = (name) => Number(readFileSync(join(state, 'run', `${name}.pid`), 'utf8'));
  for (const name of ['appliance', 'isp', 'client']) hold(pidOf(name), 'net');
  const pidns = readlinkSync(`/proc/${pidOf('appliance')}/ns/pid`);
  if (pidns !== readlinkSync('/proc/self/ns/pid')) hold(pidOf('appliance'), 'pid');
  return { ids, release: () => { for (const fd of fds.splice(0)) closeSync(fd); } };
}

// Every process in one of the held namespaces `ids` (network or PID).
function processesIn(ids) {
  const found = [];
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    for (const type of ['net', 'pid']) {
      try {
        if (ids.has(readlinkSync(`/proc/${p}/ns/${type}`))) { found.push(Number(p)); break; }
      } catch { /* gone, or not ours to read */ }
    }
  }
  return found;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The ends of an instance's logs (all, or those named), for a failure's message.
function logTails(state, names) {
  let text = '';
  try {
    for (const f of names || readdirSync(join(state, 'log'))) {
      try {
        text += `\n--- ${f} (end):\n${readFileSync(join(state, 'log', f), 'utf8').slice(-1500)}`;
      } catch { /* not there */ }
    }
  } catch { /* no log folder */ }
  return text;
}

// True while process `pid` runs (a zombie has ended: its new parent may reap it later).
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^[ZX]$/.test(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return false;
  }
}

export async function startSim(options = {}) {
  const { registered, user } = options;
  const state = options.state || mkdtempSync(join(tmpdir(), 'kolv-sim-'));
  const ownState = !options.state;
  if (user && ownState) {
    const { uid, gid } = account(user);
    chownSync(state, uid, gid);
  }
  const port = options.port || await freePort();
  const prefix = prefixFor(user);
  const env = { ...process.env, ...options.env };
  const argv = [...prefix, KOLV_SIM, 'run', '--state', state, '--port', String(port), '--build', BUILD_DIR];
  if (registered) argv.push('--registered', registered.join(','));
  if (options.reset) argv.push('--reset');
  if (options.sessionIdle) argv.push('--session-idle-timeout', String(options.sessionIdle));
  argv.push(options.https ? '--https' : '--http');
  if (options.leaseS) argv.push('--lease-s', String(options.leaseS));

  const child = spawnChild(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], env });
  let output = '';
  const exited = new Promise((res) => child.once('exit', (code, signal) => res({ code, signal })));
  const url = await new Promise((res, rej) => {
    const timer = setTimeout(() => fail(new Error(`not ready within ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
    let settled = false;  // ready, or failed
    const fail = async (e) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.kill('SIGTERM');
      e.message += `\n--- kolv-sim output:\n${output}${logTails(state, ['boot.log'])}`;
      // The state folder that startSim made goes once kolv-sim has ended.
      await within(exited, STOP_TIMEOUT_MS, 'kolv-sim to end').catch(() => child.kill('SIGKILL'));
      if (ownState) rmSync(state, { recursive: true, force: true });
      rej(e);
    };
    const onData = (d) => {
      output += d;
      const m = output.match(/^ready: (https?:\/\/127\.0\.0\.1:\d+\/)$/m);
      if (m && !settled) {
        settled = true;
        clearTimeout(timer);
        res(m[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (d) => { output += d; });
    exited.then(({ code, signal }) => fail(new Error(`kolv-sim ended before ready (${code ?? signal})`)));
  });

  // What the teardown must remove.
  const held = holdNamespaces(state);
  const pids = readdirSync(join(state, 'run')).filter((f) => f.endsWith('.pid'))
    .map((f) => Number(readFileSync(join(state, 'run', f), 'utf8')));

  // What is left of the instance once kolv-sim has ended: processes in its namespaces,
  // its processes, its port.
  const leftovers = async ({ release = true } = {}) => {
    const problems = [];
    const left = processesIn(held.ids);
    if (release) held.release();
    if (left.length) problems.push(`processes left in its namespaces: ${left.join(' ')}`);
    const alive = pids.filter(running);
    if (alive.length) problems.push(`processes left: ${alive.join(' ')}`);
    if (!await portFree(port)) problems.push(`port ${port} still in use`);
    return problems;
  };

  const ctlArgv = (...args) => [...prefix, KOLV_SIM, 'ctl', '--state', state, ...args];
  const send = async (path, body, headers) => {
    const r = await fetch(new URL(path, url), {
      method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body),
      signal: AbortSignal.timeout(CALL_TIMEOUT_MS),
    });
    const text = await r.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: r.status, json, text, response: r };
  };
  let session = null;
  let killed = false;
  const sim = {
    url, port, state, output: () => output,
    password: () => readFileSync(join(state, 'admin-password'), 'utf8').trim(),
    async login(user = 'admin', password = sim.password()) {
      const r = await send('webapi/login', { username: user, password }, { 'Content-Type': 'application/json' });
      const cookie = (r.response.headers.get('set-cookie') || '').split(';')[0];
      const csrf = r.json?.data?.csrf_token || '';
      return { ...r, cookie, csrf, headers: { Cookie: cookie, 'X-KOLV-CSRF': csrf } };
    },
    async session() {
      if (!session) {
        const s = await sim.login();
        if (s.status !== 200) throw new Error(`admin login: HTTP ${s.status} ${s.text}`);
        session = s;
      }
      return session;
    },
    async post(body, headers = { 'Content-Type': 'application/json' }) {
      for (let attempt = 0; ; attempt++) {
        const r = await send('webapi/entry', body, { ...(await sim.session()).headers, ...headers });
        if (r.status !== 401 || attempt > 0) return r;
        session = null; // ended (idle, restart, new password): log in again
      }
    },
    async api(method, params = {}, api = API) {
      const { status, json, text } = await sim.post({ api, version: 1, method, params });
      if (!json) throw new Error(`HTTP ${status}, not JSON: ${text}`);
      return json;
    },
    async timedApi(method, params = {}, api = API) {
      const body = JSON.stringify({ api, version: 1, method, params });
      const { cookie, csrf } = await sim.session();
      return within(new Promise((res, rej) => {
        const sock = net.connect(port, '127.0.0.1');
        let answeredAt;
        let raw = '';
        sock.on('data', (d) => {
          answeredAt ??= performance.timeOrigin + performance.now();
          raw += d;
        });
        sock.on('error', rej);
        sock.on('end', () => {
          const json = raw.slice(raw.indexOf('\r\n\r\n') + 4);
          try { res({ answer: JSON.parse(json), answeredAt }); } catch (e) { rej(new Error(`${e.message}: ${raw}`)); }
        });
        sock.write(`POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n`
          + `Cookie: ${cookie}\r\nX-KOLV-CSRF: ${csrf}\r\n`
          + `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
      }), CALL_TIMEOUT_MS, `the answer to ${method}`);
    },
    ctl: (...args) => run(ctlArgv(...args)),
    exec: (ns, ...cmd) => run(ctlArgv('exec', ns, ...cmd)),
    spawn: (ns, ...cmd) => {
      const a = ctlArgv('exec', ns, ...cmd);
      return spawnChild(a[0], a.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    },
    async probe(mac) {
      try {
        return (await sim.exec('appliance', '/run/kolv-sim/kolv-netctl', 'probe', 'eth0', mac))
          .match(/^offer ipaddr=(\S+) /)[1];
      } catch (e) {
        if (e.code === 1 && /no DHCP offer for /.test(e.message)) return null;
        throw e;
      }
    },
    ispLog: () => readFileSync(join(state, 'log', 'isp.log'), 'utf8').split('\n'),
    alive: () => child.exitCode === null && child.signalCode === null,
    namespaces: () => [...held.ids],
    pids: () => [...pids],
    exited: () => exited,
    async stop({ keepState = false, code: expected = 0 } = {}) {
      if (sim.alive()) child.kill('SIGTERM');
      const { code, signal } = await within(exited, STOP_TIMEOUT_MS, 'kolv-sim to end').catch((e) => {
        // What it was doing: its output and the ends of its logs.
        e.message += `\n${output}${logTails(state)}`;
        throw e;
      });
      const problems = [];
      if (code !== expected) problems.push(`exit ${code ?? signal}`);
      problems.push(...await leftovers());
      // Sanitizer reports of the programs (the asan build), in their logs.
      for (const f of readdirSync(join(state, 'log'), { withFileTypes: true }).filter((e) => e.isFile()).map((e) => e.name)) {
        const text = readFileSync(join(state, 'log', f), 'utf8');
        const m = text.match(/^.*(ERROR: \w+Sanitizer|runtime error:).*$/m);
        if (m) problems.push(`${f}: ${m[0]}`);
      }
      // On a failure the logs go into the message: the state folder goes all the same.
      const logs = problems.length ? logTails(state) : '';
      if (ownState && !keepState) rmSync(state, { recursive: true, force: true });
      if (problems.length) throw new Error(`teardown: ${problems.join('; ')}\n${output}${logs}`);
    },
    killed: () => killed,
    async kill() {
      killed = true;
      if (sim.alive()) child.kill('SIGKILL');
      await within(exited, STOP_TIMEOUT_MS, 'kolv-sim to end on SIGKILL');
      // Its processes end without it (parent-death signals, then the kernel), soon.
      const end = Date.now() + STOP_TIMEOUT_MS;
      let problems;
      while ((problems = await leftovers({ release: false })).length && Date.now() < end) await sleep(100);
      held.release();
      if (problems.length) throw new Error(`after SIGKILL: ${problems.join('; ')}\n${output}`);
    },
    async restart(more = {}) {
      // After kill() there is nothing to stop: it checked the end already.
      if (!sim.killed()) await sim.stop({ keepState: true });
      const next = await startSim({ registered, user, env: options.env, leaseS: options.leaseS, https: options.https, ...more, state, port });
      const { stop } = next;
      Object.assign(sim, next, {
        stop: async (o) => {
          try {
            await stop({ ...o, keepState: true });
          } finally {
            if (!o?.keepState) sim.cleanup();
          }
        },
        restart: sim.restart, cleanup: sim.cleanup,
      });
      return sim;
    },
    cleanup() {
      if (ownState) rmSync(state, { recursive: true, force: true });
    },
  };
  return sim;
}
