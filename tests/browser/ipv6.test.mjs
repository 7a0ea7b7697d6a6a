// SPDX-License-Identifier: Apache-2.0
// The page's IPv6 rows and the pick list of the LAN's devices, in a real browser
// against the emulated dual-stack appliance.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, waitFor, PC_MAC, PC_IP, WAN_FACTORY_MAC } from '../e2e/harness.mjs';
import { openAdminPage, snap } from './browser.mjs';

const WAIT_MS = 10000;
const LEASE_MS = 45000;

let sim;
let browser;
let page;

const colon = (m) => m.match(/../g).join(':');

before(async () => {
  sim = await startSim({ registered: [PC_MAC, WAN_FACTORY_MAC] });
  // The WAN's DHCPv6 lease first: the page shows what the appliance has when it loads.
  await waitFor('the DHCPv6 lease', async () =>
    /^lease_address=fd00:77::/m.test(await sim.exec('appliance', '/run/kolv-sim/kolv-netctl', 'ipv6', 'eth0')), LEASE_MS, 250);
  ({ browser, page } = await openAdminPage(sim, { timeout: WAIT_MS }));
});

after(async () => {
  await browser?.close();
  await sim?.stop();
});

test("the WAN's panel shows its link-local address, DUID, router and DHCPv6 lease", async () => {
  await page.goto(sim.url);
  await page.locator('#netstatus[aria-busy="false"]').waitFor({ timeout: WAIT_MS });
  const lines = await page.locator('#iface-eth0 [data-field="ipv6"] div').allTextContents();
  assert.ok(lines.includes('Link-local fe80::6b:6fff:fe00:10'), lines.join('\n'));
  assert.ok(lines.includes(`DUID 00:03:00:01:${colon(WAN_FACTORY_MAC)}`), lines.join('\n'));
  assert.ok(lines.some((l) => /^Router fe80::/.test(l)), lines.join('\n'));
  assert.ok(lines.some((l) => /^fd00:77::1[0-9a-f]{2}\/128 \(valid /.test(l)), lines.join('\n'));
  assert.ok(lines.some((l) => /^DHCPv6 lease fd00:77::1[0-9a-f]{2}, renews after .*, no delegated prefix$/.test(l)), lines.join('\n'));
  // The LAN runs no DHCPv6 client.
  const lan = await page.locator('#iface-eth1 [data-field="ipv6"] div').allTextContents();
  assert.ok(!lan.some((l) => /DUID|DHCPv6/.test(l)), lan.join('\n'));
  await snap(page, 'v6-status');
});

test("the pick list offers the LAN's devices; a pick fills the MAC field", async () => {
  const option = page.locator('#pick-device option', { hasText: colon(PC_MAC) });
  await option.waitFor({ state: 'attached', timeout: WAIT_MS });
  assert.match(await option.textContent(), new RegExp(`^${colon(PC_MAC)} \\(.*${PC_IP.replace(/\./g, '\\.')}.*\\)$`));
  await page.selectOption('#pick-device', PC_MAC);
  assert.equal(await page.inputValue('#mac'), colon(PC_MAC));
  assert.equal(await page.isChecked('#enabled'), true);
  await page.locator('#status', { hasText: 'Press Apply to clone it' }).waitFor({ timeout: WAIT_MS });
  assert.equal(await page.inputValue('#pick-device'), ''); // ready for another pick
  await snap(page, 'v6-picked');
});
