// SPDX-License-Identifier: Apache-2.0
// Instances never touch each other's processes, nor those of any other namespace: an
// instance's teardown (orderly, after kolv-sim was killed outright, and the next run on
// its state) ends its own processes and no other, while namespaces come and go beside
// it, as they do when suites run in parallel.
//
// The kernel numbers namespaces lowest-free, so a namespace made just after one has
// gone often gets its number: a teardown that looked for its processes by namespace
// numbers ended those of namespaces made meanwhile (a neighbour instance's, a test's).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSim, waitFor, SIM_SKIP } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const NEW_NETNS = process.getuid() === 0 ? ['unshare', '--net'] : ['unshare', '--user', '--map-root-user', '--net'];
const OWN_NETNS = readlinkSync('/proc/self/ns/net');

// A test's namespaces: network namespaces, each held by a sleeping process.
//   churn(everyMs, keep)  a new one every few milliseconds, the oldest let go once
//                         `keep` are held (namespaces coming and going)
//   pause()               no more new ones
//   namespaces(), pids()  those held, and their processes
//   grab(ids, ms)         new ones until each of the namespace numbers `ids` is held by
//                         one, or ms passed (those that get other numbers are let go
//                         at the end); resolves to the numbers held
//   stop()                ends them all; resolves to those that ended otherwise (pid,
//                         how), which must be none
function testNamespaces() {
  const held = [];
  const ended = [];
  let timer;
  const add = () => {
    const c = spawn(NEW_NETNS[0], [...NEW_NETNS.slice(1), 'sleep', '600'], { stdio: 'ignore' });
    c.ours = false;  // true once we end it
    c.once('exit', (code, signal) => {
      if (!c.ours) ended.push(`${c.pid} (${signal ? `signal ${signal}` : `exit ${code}`})`);
    });
    held.push(c);
    return c;
  };
  const letGo = (c) => {
    held.splice(held.indexOf(c), 1);
    c.ours = true;
    c.kill('SIGKILL');
  };
  const netnsOf = (c) => {
    try {
      const id = readlinkSync(`/proc/${c.pid}/ns/net`);
      return id === OWN_NETNS ? null : id;  // not yet in its own
    } catch {
      return null;
    }
  };
  return {
    churn(everyMs = 25, keep = 12) {
      timer = setInterval(() => {
        add();
        while (held.length > keep) letGo(held[0]);
      }, everyMs);
    },
    pause() {
      clearInterval(timer);
    },
    namespaces: () => held.map(netnsOf).filter(Boolean),
    pids: () => held.map((c) => c.pid),
    async grab(ids, ms, most = 80) {
      const want = new Set(ids.filter((id) => id.startsWith('net:')));
      const got = new Set();
      const others = [];  // held until the end, so that the next gets a higher number
      const end = Date.now() + ms;
      while (got.size < want.size && others.length < most && Date.now() < end) {
        const c = add();
        const id = await waitFor('a new network namespace', () => netnsOf(c), 5000, 5);
        if (want.has(id) && !got.has(id)) got.add(id);
        else others.push(c);
      }
      others.forEach(letGo);
      return [...got];
    },
    async stop() {
      clearInterval(timer);
      await sleep(200);  // exits already under way are reported
      const all = held.splice(0);
      for (const c of all) { c.ours = true; c.kill('SIGKILL'); }
      await Promise.all(all.map((c) => (c.exitCode !== null || c.signalCode !== null
        ? null : new Promise((r) => c.once('exit', r)))));
      return ended;
    },
  };
}

test('a teardown ends only its own instance: not a neighbour instance, not a test\'s namespaces', { skip: SIM_SKIP, timeout: 240000 }, async (t) => {
  const ours = testNamespaces();
  const neighbours = [];
  let state;
  let passed = false;
  try {
    neighbours.push(await startSim());
    // Orderly teardowns while namespaces come and go beside them.
    ours.churn();
    for (let i = 0; i < 2; i++) await (await startSim()).stop();
    ours.pause();
    // Killed outright: its processes end all the same.
    const sim = await startSim();
    state = sim.state;
    const ids = sim.namespaces();
    await sim.kill();
    // Then the numbers of its namespaces go to new ones: a neighbour instance's, and
    // the test's own. How soon the kernel gives a number again is not the test's to
    // choose, so what it left in its state folder is also made to name the namespaces
    // and processes of others, as numbers and pids given again would.
    neighbours.push(await startSim());
    const reused = neighbours[1].namespaces().filter((id) => ids.includes(id));
    const grabbed = await ours.grab(ids.filter((id) => !reused.includes(id)), 3000);
    t.diagnostic(`numbers of the killed instance's namespaces given again: ${reused.length} to a neighbour instance, ${grabbed.length} to the test`);
    const run = join(state, 'run');
    if (existsSync(run)) {
      const others = [...neighbours.flatMap((n) => n.namespaces()), ...ours.namespaces()];
      writeFileSync(join(run, 'netns'), `${others.filter((id) => id.startsWith('net:')).join('\n')}\n`);
      const pids = [...neighbours.flatMap((n) => n.pids()), ...ours.pids()];
      readdirSync(run).filter((f) => f.endsWith('pid')).forEach((f, i) => {
        writeFileSync(join(run, f), `${pids[i % pids.length]}\n`);
      });
    }
    // The next run on its state, and its teardown.
    await (await startSim({ state })).stop();

    assert.deepEqual(await ours.stop(), [], 'processes of the test\'s namespaces that an emulator ended');
    for (const n of neighbours) {
      assert.ok(n.alive(), `a neighbour instance ended:\n${n.output()}`);
      assert.equal((await n.api('get', { ifname: 'eth1' })).success, true);
      // Its DHCP server re-reads its hosts file on SIGHUP.
      assert.match(await n.ctl('isp-register', '02:00:00:00:0e:09'), /02:00:00:00:0e:09/);
    }
    passed = true;
  } finally {
    // Everything is stopped; a failure of a stop is the test's failure when it passed.
    const errors = [];
    await ours.stop();
    for (const n of neighbours) await n.stop().catch((e) => errors.push(e));
    if (state) rmSync(state, { recursive: true, force: true });
    if (errors.length && passed) throw errors[0];
  }
});
