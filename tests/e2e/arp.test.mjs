// SPDX-License-Identifier: Apache-2.0
// A MAC change on the LAN keeps the page: the PC's neighbour entry follows at once,
// with no wait for the entry to go stale. Two things tell the PC: the appliance
// announces its new MAC (arp_notify: a gratuitous ARP), and, the change having
// flushed its own neighbours, it asks for the PC's MAC again from the new one before
// it answers. The test holds both: the entry within 1 s, and the announcement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, waitFor, within, colonOf, LAN_IP, LAN_FACTORY_MAC, SIM_SKIP } from './harness.mjs';

const CLONE = '025a00000021';
const FOLLOW_MS = 1000; // the requirement: the PC follows within a second of the answer

let sim;
before(async () => { if (!SIM_SKIP) sim = await startSim(); });
after(async () => { await sim?.stop(); });

test('after a MAC change on the LAN the PC\'s neighbour entry has the new MAC within 1 s of the answer', { skip: SIM_SKIP }, async () => {
  // The entry is there (the forwarder's connections come from the PC), with the old MAC.
  await sim.api('get', { ifname: 'eth1' });
  assert.match(await sim.exec('client', 'ip', 'neigh', 'show', LAN_IP, 'dev', 'eth0'),
    new RegExp(`lladdr ${colonOf(LAN_FACTORY_MAC)} `));
  // The PC counts the appliance's gratuitous ARPs (sender and target its address).
  await sim.exec('client', 'nft', `add table arp kolv-e2e { chain input { type filter hook input priority 0; \
arp operation request arp saddr ip ${LAN_IP} arp daddr ip ${LAN_IP} counter; }; }`);
  // A tight loop in the PC's namespace (bounded), running before the change: it ends
  // once the entry shows the new MAC, printing when (ms of the wall clock).
  const watcher = sim.spawn('client', 'timeout', '30', 'sh', '-c',
    'echo watching; until ip neigh show "$1" dev eth0 | grep -q "lladdr $2 "; do :; done; date +%s%3N', '_',
    LAN_IP, colonOf(CLONE));
  let out = '';
  watcher.stdout.on('data', (d) => { out += d; });
  const ended = new Promise((res) => watcher.once('exit', res));
  try {
    await waitFor('the watcher to run', () => out.startsWith('watching\n'), 10000, 10);
    const { answer, answeredAt } = await sim.timedApi('set', { ifname: 'eth1', enabled: true, mac: CLONE });
    assert.equal(answer.success, true, JSON.stringify(answer));
    // Bounded well past the requirement, so that a miss says by how much.
    await within(ended, 10 * FOLLOW_MS, `the PC's neighbour entry to show ${colonOf(CLONE)}`);
    const seenAt = Number(out.trim().split('\n').at(-1));
    assert.ok(seenAt - answeredAt <= FOLLOW_MS, `the PC had the new MAC ${seenAt - answeredAt} ms after the answer`);
    assert.match(await sim.exec('client', 'nft', 'list', 'table', 'arp', 'kolv-e2e'), /counter packets [1-9]/,
      'the appliance did not announce its new MAC');
  } finally {
    watcher.kill();
    await ended;
    await sim.exec('client', 'nft', 'delete', 'table', 'arp', 'kolv-e2e');
  }
  // The page goes on: the next call is answered, from the PC.
  assert.deepEqual((await sim.api('get', { ifname: 'eth1' })).data, { ifname: 'eth1', mac: CLONE, enabled: true });
  assert.match(await sim.exec('client', 'ip', 'neigh', 'show', LAN_IP, 'dev', 'eth0'), new RegExp(`lladdr ${colonOf(CLONE)} `));
});
