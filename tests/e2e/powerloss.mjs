// SPDX-License-Identifier: Apache-2.0
// Power loss during the deferred WAN switch: the emulator is killed whole (kolv-sim
// killed outright, so the kernel kills every process of its PID namespace at once) at
// a point of the switch, then booted again on the same state. Used by powerloss.test.mjs (a few points) and scripts/soak (many).
//
//   const result = await powerLossTrial(delayMs);
//
// The trial starts an emulator whose ISP serves both the WAN's factory MAC and the
// PC's, sets eth0 to clone the PC's MAC, kills everything `delayMs` after sending the
// request, boots again and checks: the stored setting is whole and one of the two, the
// interface's MAC matches it, `get` reports it, and the WAN gets a lease. Resolves to
// { delayMs, stored, answered } or rejects with what was wrong.
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { startSim, waitFor, within, macOf, PC_MAC, WAN_FACTORY_MAC, ISP_NET } from './harness.mjs';

const SWITCH_MS = 30000;

// The set request on a raw socket, so that nothing waits for its answer; `auth`: the
// session's headers.
function sendSet(port, params, auth) {
  const body = JSON.stringify({ api: 'KOLV.Core.Network.MACClone', version: 1, method: 'set', params });
  const sock = net.connect(port, '127.0.0.1');
  let raw = '';
  sock.on('data', (d) => { raw += d; });
  sock.on('error', () => {});
  const extra = Object.entries(auth).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  sock.write(`POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n${extra}` +
    `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
  return { answered: () => raw.includes('"success":true'), close: () => sock.destroy() };
}

// The stored clone MAC of eth0 ('' when cloning is off), from the appliance's /etc.
function storedClone(state) {
  let text = '';
  try { text = readFileSync(join(state, 'etc', 'kolvinfo.conf'), 'utf8'); } catch { return ''; }
  if (text && !text.endsWith('\n')) throw new Error(`kolvinfo.conf torn: ${JSON.stringify(text)}`);
  let value = '';
  for (const line of text.split('\n').filter(Boolean)) {
    const m = line.match(/^([A-Za-z0-9_.:-]{1,64})="((?:[^"\\]|\\.)*)"$/);
    if (!m) throw new Error(`kolvinfo.conf has a line that is not whole: ${JSON.stringify(line)}`);
    if (m[1] === 'macclone_eth0' && !value) value = m[2];
  }
  return value;
}

export async function powerLossTrial(delayMs, { registered = [WAN_FACTORY_MAC, PC_MAC] } = {}) {
  let sim = await startSim({ registered });
  const { state, port } = sim;
  let answered = false;
  try {
    const { headers } = await sim.session();
    const req = sendSet(port, { ifname: 'eth0', enabled: true, mac: PC_MAC }, headers);
    await new Promise((r) => setTimeout(r, delayMs));
    // kolv-sim killed outright: its PID namespace's init goes with it, and the kernel
    // kills every process of the instance at once.
    await sim.kill();
    answered = req.answered();
    req.close();

    sim = await startSim({ registered, state, port });
    const stored = macOf(storedClone(state));
    if (stored !== '' && stored !== PC_MAC) throw new Error(`stored setting is neither: ${stored}`);
    const want = stored || WAN_FACTORY_MAC;
    const mac = macOf(await sim.exec('appliance', 'cat', '/sys/class/net/eth0/address'));
    if (mac !== want) throw new Error(`eth0 has ${mac}, the stored setting says ${want}`);
    const got = (await sim.api('get', { ifname: 'eth0' })).data;
    if (got.enabled !== (stored !== '') || (stored && macOf(got.mac) !== stored))
      throw new Error(`get says ${JSON.stringify(got)}, the stored setting ${stored || '(off)'}`);
    const addr = await waitFor('a WAN lease', async () => {
      const out = await sim.exec('appliance', 'ip', '-4', '-o', 'addr', 'show', 'dev', 'eth0');
      return (out.match(/inet (\d+\.\d+\.\d+\.\d+)/) || [])[1];
    }, SWITCH_MS);
    if (!addr.startsWith(ISP_NET)) throw new Error(`WAN address ${addr}`);
    await within(sim.stop({ keepState: true }), 60000, 'the emulator to stop');
    return { delayMs, stored: stored || 'factory', answered };
  } finally {
    rmSync(state, { recursive: true, force: true });
  }
}

// node tests/e2e/powerloss.mjs POINTS [MAX_DELAY_MS]: that many trials at random points
// (default up to 200 ms after the request: the switch is done within some 100 ms here).
if (process.argv[1] && process.argv[1].endsWith('powerloss.mjs')) {
  const points = Number(process.argv[2] || 10);
  const maxDelay = Number(process.argv[3] || 200);
  let failed = 0;
  const seen = { factory: 0, [PC_MAC]: 0 };
  for (let i = 0; i < points; ++i) {
    const delay = Math.floor(Math.random() * maxDelay);
    try {
      const r = await powerLossTrial(delay);
      seen[r.stored]++;
      console.log(`power loss ${i + 1}/${points} at ${delay} ms: stored ${r.stored}, answered ${r.answered}: ok`);
    } catch (e) {
      failed++;
      console.log(`power loss ${i + 1}/${points} at ${delay} ms: FAILED: ${e.message.split('\n')[0]}`);
    }
  }
  console.log(`power loss: ${points} points, ${failed} failed; after the reboot: factory ${seen.factory}, cloned ${seen[PC_MAC]}`);
  process.exit(failed ? 1 : 0);
}
