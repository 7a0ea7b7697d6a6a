// SPDX-License-Identifier: Apache-2.0
// SIGTERM at random moments of the boot: every run ends with exit status 0 after its
// teardown and leaves nothing behind: no process, no mount, no interface of its own on
// the machine, no run folder, the port free.
//
// The moments come from a seed, logged (and named in a failure):
//   KOLV_SIGTERM_SEED=N       replays those moments
//   KOLV_SIGTERM_TRIALS=N     runs (default 100)
//   KOLV_SIGTERM_SPAN_MS=MS   the moments are 0 to MS after kolv-sim-init has taken
//                             over the run (default 3000: most of a boot)
// Each run's processes carry KOLV_SIM_TRIAL=<seed>-<run> in their environment (every
// process of an instance inherits it, the first process of its PID namespace too), so
// those left are found without looking at other instances, which may run meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { freePort, within, KOLV_SIM, BUILD_DIR, SIM_SKIP } from './harness.mjs';

const TRIALS = Number(process.env.KOLV_SIGTERM_TRIALS || 100);
const SPAN_MS = Number(process.env.KOLV_SIGTERM_SPAN_MS || 3000);
const SEED = Number(process.env.KOLV_SIGTERM_SEED || Math.floor(Math.random() * 2 ** 32));
// The teardown's own bounds are 5 s a step (a few steps); a loaded machine is slower.
const END_MS = 120000;
const TAKEOVER_MS = 30000;
const SIGTERM_BIT = 1n << 14n;  // SIGTERM (15) in /proc/PID/status masks

// A small PRNG (mulberry32): the same seed, the same moments.
function moments(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// True once pid runs kolv-sim-init with SIGTERM blocked: it takes every signal from
// then on (kolv-sim execs it before it makes anything).
function supervised(pid) {
  try {
    if (!readlinkSync(`/proc/${pid}/exe`).endsWith('/kolv-sim-init')) return false;
    const blocked = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^SigBlk:\s*([0-9a-f]+)$/m);
    return blocked !== null && (BigInt(`0x${blocked[1]}`) & SIGTERM_BIT) !== 0n;
  } catch {
    return false;
  }
}

// Waits for supervised(pid), or the process's end; polls /proc, which tells no event.
async function takenOver(pid, ended) {
  const end = Date.now() + TAKEOVER_MS;
  while (!supervised(pid)) {
    if (ended()) throw new Error('kolv-sim ended before kolv-sim-init took over');
    if (Date.now() > end) throw new Error(`kolv-sim-init did not take over within ${TAKEOVER_MS} ms`);
    await sleep(1);
  }
}

// Processes whose environment has the tag.
function tagged(tag) {
  const needle = `\0KOLV_SIM_TRIAL=${tag}\0`;
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return `\0${readFileSync(`/proc/${p}/environ`, 'latin1')}`.includes(needle);
    } catch {
      return false;  // gone, or a kernel thread
    }
  }).map((p) => `${p} ${readFileSync(`/proc/${p}/comm`, 'utf8').trim()}`);
}

const portFree = (port) => new Promise((res) => {
  const s = net.createServer();
  s.once('error', () => res(false));
  s.listen(port, '127.0.0.1', () => s.close(() => res(true)));
});

// What a run left on the machine.
async function leftovers(tag, state, port) {
  const problems = [];
  const procs = tagged(tag);
  if (procs.length) problems.push(`processes left: ${procs.join(', ')}`);
  const mounts = readFileSync('/proc/self/mountinfo', 'utf8').split('\n').filter((l) => l.includes(state));
  if (mounts.length) problems.push(`mounts left: ${mounts.join('; ')}`);
  // The emulator's interfaces all have MACs 02:6b:6f:00:00:xx and live in its namespaces.
  const links = readdirSync('/sys/class/net').filter((n) => {
    try { return readFileSync(`/sys/class/net/${n}/address`, 'utf8').startsWith('02:6b:6f:00:00:'); } catch { return false; }
  });
  if (links.length) problems.push(`interfaces on the machine: ${links.join(' ')}`);
  if (existsSync(join(state, 'run'))) problems.push(`run folder left: ${readdirSync(join(state, 'run')).join(' ')}`);
  if (!await portFree(port)) problems.push(`port ${port} still in use`);
  return problems;
}

function logTail(state, name) {
  try { return `\n--- ${name} (end):\n${readFileSync(join(state, 'log', name), 'utf8').slice(-1500)}`; } catch { return ''; }
}

// One run: started, SIGTERM `delayMs` after kolv-sim-init took over, checked.
async function trial(tag, delayMs) {
  const state = mkdtempSync(join(tmpdir(), 'kolv-sim-'));
  const port = await freePort();
  const argv = ['setpriv', '--pdeathsig', 'TERM', '--', KOLV_SIM, 'run', '--state', state, '--port', String(port),
    '--build', BUILD_DIR, '--http'];
  const child = spawn(argv[0], argv.slice(1), {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, KOLV_SIM_TRIAL: tag },
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((res) => child.once('exit', (code, signal) => res({ code, signal })));
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  try {
    await takenOver(child.pid, ended);
    await sleep(delayMs);
    const ready = /^ready: /m.test(output);
    child.kill('SIGTERM');
    const { code, signal } = await within(exited, END_MS, 'kolv-sim to end after SIGTERM');
    const problems = [];
    if (code !== 0) problems.push(`exit ${code ?? signal}`);
    if (!/^kolv-sim: stopped: no process, namespace, mount or veth left$/m.test(output)) {
      problems.push('no "stopped" line');
    }
    problems.push(...await leftovers(tag, state, port));
    if (problems.length) {
      throw new Error(`${problems.join('; ')}\n--- output:\n${output}${logTail(state, 'kolv-sim.log')}${logTail(state, 'boot.log')}`);
    }
    return ready;
  } finally {
    if (!ended()) {
      child.kill('SIGKILL');
      await exited;
    }
    rmSync(state, { recursive: true, force: true });
  }
}

test(`SIGTERM at ${TRIALS} random moments of the boot: exit 0, nothing left`, { skip: SIM_SKIP, timeout: TRIALS * 150000 }, async (t) => {
  t.diagnostic(`seed ${SEED} (replay: KOLV_SIGTERM_SEED=${SEED} KOLV_SIGTERM_SPAN_MS=${SPAN_MS})`);
  const next = moments(SEED);
  let afterReady = 0;
  for (let i = 0; i < TRIALS; i++) {
    const delayMs = Math.floor(next() * SPAN_MS);
    try {
      if (await trial(`${SEED}-${i}`, delayMs)) afterReady++;
    } catch (e) {
      e.message = `run ${i + 1} of seed ${SEED} (SIGTERM ${delayMs} ms after kolv-sim-init took over; `
        + `replay: KOLV_SIGTERM_SEED=${SEED} KOLV_SIGTERM_SPAN_MS=${SPAN_MS}): ${e.message}`;
      throw e;
    }
  }
  t.diagnostic(`${TRIALS - afterReady} runs signalled during the boot, ${afterReady} after the ready line`);
  assert.ok(TRIALS - afterReady > 0, `no run was signalled during the boot: KOLV_SIGTERM_SPAN_MS=${SPAN_MS} is too long here`);
});
