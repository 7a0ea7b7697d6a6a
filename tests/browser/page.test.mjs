// SPDX-License-Identifier: Apache-2.0
// The admin page in a real browser against the emulated appliance: the page is
// served by the host on the appliance's LAN, and the browser reaches it as the LAN
// client does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim } from '../e2e/harness.mjs';
import { openAdminPage, snap } from './browser.mjs';

const WAIT_MS = 10000; // an answer that the page has from one call
const SWITCH_MS = 45000; // the page follows a switch for up to 30 s

let sim;
let browser;
let page;
let entryRequests = 0;

// "0a1b2c3d4e5f" or "0A:1B:..." as the page shows a MAC.
const shown = (mac) => mac.replace(/[:-]/g, '').toLowerCase().match(/../g).join(':');

// Waits until the page has read the selected interface's setting.
async function settled() {
  await page.locator('#clone-form[aria-busy="false"]').waitFor({ timeout: WAIT_MS });
  await page.locator('#state-enabled').filter({ hasText: /^(On|Off)/ }).waitFor({ timeout: WAIT_MS });
}

async function openPage() {
  await page.goto(sim.url);
  await settled();
}

async function choose(ifname) {
  await page.selectOption('#ifname', ifname);
  await settled();
}

async function status(pattern, timeout = WAIT_MS) {
  const el = page.locator('#status').filter({ hasText: pattern });
  await el.waitFor({ timeout });
  return el.textContent();
}

// The MAC address of the LAN client's interface toward the appliance.
async function clientMac() {
  const out = await sim.exec('client', 'ip', '-o', 'link', 'show');
  const m = out.split('\n').map((l) => l.match(/^\d+:\s+([^:@\s]+)[^\n]*link\/ether ([0-9a-f:]{17})/))
    .find((x) => x && x[1] !== 'lo');
  assert.ok(m, `no ethernet link in the client:\n${out}`);
  return m[2];
}

async function applianceMac(ifname) {
  const out = await sim.exec('appliance', 'cat', `/sys/class/net/${ifname}/address`);
  return out.trim();
}

before(async () => {
  sim = await startSim();
  // Calls of the MAC clone API; the status panels and the log view read on their own.
  const watch = (p) => p.on('request', (r) => {
    if (new URL(r.url()).pathname === '/webapi/entry' && r.postDataJSON()?.api === 'KOLV.Core.Network.MACClone') entryRequests++;
  });
  ({ browser, page } = await openAdminPage(sim, { timeout: WAIT_MS, watch }));
});

after(async () => {
  await browser?.close();
  await sim?.stop();
});

test('the page loads and shows the WAN state', async () => {
  await openPage();
  assert.equal(await page.inputValue('#ifname'), 'eth0');
  assert.deepEqual(await page.locator('#ifname option').allTextContents(), ['WAN (eth0)', 'LAN (eth1)']);
  // A fresh appliance clones nothing.
  assert.match(await page.textContent('#state-enabled'), /^Off/);
  assert.equal(await page.isChecked('#enabled'), false);
  assert.equal(await page.textContent('#status'), '');
  await snap(page, '1-loaded');
});

test("Use my computer's MAC fills in the LAN client's MAC", async () => {
  const mac = await clientMac();
  await page.click('#use-mine');
  await status(/Your computer's MAC address is/);
  assert.equal(await page.inputValue('#mac'), shown(mac));
  assert.equal(await page.isChecked('#enabled'), true);
  await snap(page, '2-my-mac');
});

test('an invalid MAC shows its message by the field and sends nothing', async () => {
  const cases = [
    ['02:1a:2b:3c:4d', /not a MAC address/, '3-invalid-form'],
    ['01:00:5e:00:00:01', /multicast/, '3-invalid-multicast'],
    ['00-00-00-00-00-00', /all-zero/, '3-invalid-zero'],
    ['ff:ff:ff:ff:ff:ff', /broadcast/, '3-invalid-broadcast'],
    ['02:1a:2b:3c:4d:zz', /not a MAC address/, '3-invalid-letters'],
    ['hello', /not a MAC address/, '3-invalid-word'],
  ];
  await page.check('#enabled');
  for (const [text, message, name] of cases) {
    const sentBefore = entryRequests;
    await page.fill('#mac', text);
    await page.press('#mac', 'Enter'); // submits the form, as Apply does
    await page.locator('#mac-error').filter({ hasText: message }).waitFor({ timeout: WAIT_MS });
    assert.equal(await page.getAttribute('#mac', 'aria-invalid'), 'true');
    assert.match(await page.textContent('#status'), /Nothing was sent/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'mac');
    await snap(page, name);
    assert.equal(entryRequests, sentBefore, `requests sent for ${text}`);
  }
});

test('leaving the MAC field says what is wrong, or shows the address as it is sent', async () => {
  const sentBefore = entryRequests;
  await page.check('#enabled');
  const cases = [
    ['02-1A-2B-3C-4D-5E', '02:1a:2b:3c:4d:5e', ''],
    [' 021A2B3C4D5E ', '02:1a:2b:3c:4d:5e', ''],
    ['03:1a:2b:3c:4d:5e', '03:1a:2b:3c:4d:5e', 'multicast'],
    ['02:1a:2b', '02:1a:2b', 'not a MAC address'],
  ];
  for (const [typed, after, error] of cases) {
    await page.fill('#mac', typed);
    await page.focus('#ifname'); // leaves the field
    await page.waitForFunction((v) => document.getElementById('mac').value === v, after, { timeout: WAIT_MS });
    assert.match(await page.textContent('#mac-error'), new RegExp(error), typed);
    assert.equal(await page.getAttribute('#mac', 'aria-invalid'), error ? 'true' : null, typed);
    if (error === 'multicast') await snap(page, '3-invalid-on-leaving');
  }
  assert.equal(entryRequests, sentBefore, 'a request was sent');
});

test('errors that come before the module are told in words', async () => {
  // The `set` call fails as the browser or the host would make it fail; the other
  // calls go to the appliance.
  const cases = [
    ['host unreachable', (route) => route.abort('connectionrefused'),
      /cannot be reached.*The saved setting of WAN \(eth0\) is unchanged\./, '4-unreachable'],
    ['host refusal', (route) => route.fulfill({
      status: 403, contentType: 'application/json',
      body: JSON.stringify({ success: false, error: { code: 4008, detail: 'Origin not allowed' } }),
    }), /refused a request from this address.*\(error 4008: Origin not allowed\)\. Nothing was changed\./, '4-host-refusal'],
    ['answer that is not the API\'s', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' }),
      /HTTP status 502 and no usable reply/, '4-bad-answer'],
  ];
  await openPage();
  for (const [name, fail, message, shot] of cases) {
    const handler = (route) => (route.request().postDataJSON()?.method === 'set' ? fail(route) : route.continue());
    await page.route('**/webapi/entry', handler);
    try {
      await page.check('#enabled');
      await page.fill('#mac', '02:00:00:00:0e:02');
      await page.click('#apply');
      await status(message);
      await page.locator('#clone-form[aria-busy="false"]').waitFor({ timeout: WAIT_MS });
      await snap(page, shot);
    } finally {
      await page.unroute('**/webapi/entry', handler);
    }
    assert.match(await page.textContent('#state-enabled'), /^Off/, name);
  }
});

test('an interface list that cannot be read is told, and nothing can be applied', async () => {
  const answer = (data) => (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(data) });
  const cases = [
    [answer({ success: false, error: { code: 4300, detail: null } }),
      /list of interfaces could not be read: The appliance could not list its interfaces\./],
    [answer({ success: false, error: { code: 4003, detail: 'unknown api' } }),
      /could not be read: The appliance does not offer the network status \(error 4003: unknown api\)/],
    // A fresh install: what to configure.
    [answer({ success: true, data: { interfaces: [] } }),
      /^No interface is configured\. Describe the appliance's interfaces .* in \/etc\/kolvnet\.conf .*a commented sample is installed with the packages.* and restart it/],
  ];
  for (const [fail, message] of cases) {
    const handler = (route) => (route.request().postDataJSON()?.method === 'list' ? fail(route) : route.continue());
    await page.route('**/webapi/entry', handler);
    try {
      await page.goto(sim.url);
      await status(message);
      assert.equal(await page.isDisabled('#ifname'), true);
      assert.equal(await page.getAttribute('#apply', 'aria-disabled'), 'true');
    } finally {
      await page.unroute('**/webapi/entry', handler);
    }
  }
  assert.equal(await page.getAttribute('#status', 'class'), 'msg info', 'a step to take, not a failure');
  await snap(page, '4-no-interfaces');
});

test('Apply on the WAN with an unregistered MAC fails and changes nothing', async () => {
  await openPage();
  const before = await applianceMac('eth0');
  await page.check('#enabled');
  await page.fill('#mac', '02-00-00-00-0e-01');
  await page.click('#apply');
  const text = await status(/could not apply/, SWITCH_MS);
  assert.match(text, /saved setting of WAN \(eth0\) is unchanged/);
  assert.match(await page.textContent('#state-enabled'), /^Off/);
  assert.equal(await applianceMac('eth0'), before);
  await snap(page, '4-wan-refused');
});

test('Apply on the WAN with the registered MAC ends with the new state shown', async () => {
  const mac = await clientMac();
  await sim.ctl('isp-register', mac.replaceAll(':', ''));
  await openPage();
  await page.click('#use-mine');
  await status(/Your computer's MAC address is/);
  await page.click('#apply');
  await status(/Switching WAN \(eth0\)|Done/);
  await snap(page, '5-wan-switching');
  await status(new RegExp(`Done: WAN \\(eth0\\) now uses the cloned MAC address ${shown(mac)}`), SWITCH_MS);
  assert.equal(await page.textContent('#state-enabled'), 'On');
  assert.equal(await page.textContent('#state-mac'), shown(mac));
  assert.equal(await applianceMac('eth0'), shown(mac));
  await snap(page, '6-wan-done');

  // Applying the same setting again changes nothing.
  await page.click('#apply');
  await status(/Nothing to change: WAN \(eth0\) already uses/);
});

test('Apply on the LAN changes the state shown, all from the keyboard', async () => {
  const mac = '02:5a:00:00:00:01';
  const focused = () => page.evaluate(() => document.activeElement.id);
  await page.focus('#ifname');
  await page.keyboard.press('ArrowDown'); // WAN -> LAN
  await settled();
  assert.equal(await page.inputValue('#ifname'), 'eth1');
  assert.match(await page.textContent('#state-enabled'), /^Off/);
  await page.keyboard.press('Tab'); // Reload setting
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'enabled');
  await page.keyboard.press('Space');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'mac');
  await page.keyboard.type(mac.toUpperCase());
  await page.keyboard.press('Enter');
  await status(new RegExp(`Done: LAN \\(eth1\\) now uses the cloned MAC address ${mac}`), SWITCH_MS);
  assert.equal(await page.textContent('#state-enabled'), 'On');
  assert.equal(await page.textContent('#state-mac'), mac);
  assert.equal(await applianceMac('eth1'), mac);
  await snap(page, '7-lan-done');

  // The WAN keeps its own setting.
  await choose('eth0');
  assert.equal(await page.textContent('#state-enabled'), 'On');
});
