// SPDX-License-Identifier: Apache-2.0
// The page's status panels, a refusal's reason, the log view and the switch watch, in
// a real browser against the emulated appliance.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, PC_MAC, WAN_FACTORY_MAC, STATUS_API } from '../e2e/harness.mjs';
import { setWatchS, decisionMs } from '../e2e/watch.mjs';
import { openAdminPage, snap } from './browser.mjs';

const WAIT_MS = 10000;
const SWITCH_MS = 60000; // the switch, then the lease

let sim;
let browser;
let page;

const colon = (m) => m.match(/../g).join(':');
const field = (ifname, name) => page.locator(`#iface-${ifname} [data-field="${name}"]`);
const text = (locator) => locator.textContent();

async function status(pattern, timeout = WAIT_MS) {
  const el = page.locator('#status').filter({ hasText: pattern });
  await el.waitFor({ timeout });
  return el.textContent();
}

async function openPage() {
  await page.goto(sim.url);
  await page.locator('#clone-form[aria-busy="false"]').waitFor({ timeout: WAIT_MS });
  await page.locator('#netstatus[aria-busy="false"]').waitFor({ timeout: WAIT_MS });
}

before(async () => {
  sim = await startSim();
  ({ browser, page } = await openAdminPage(sim, { timeout: WAIT_MS }));
});

after(async () => {
  await browser?.close();
  await sim?.stop();
});

test('a panel per interface shows link, MACs, setting, address and lease', async () => {
  await openPage();
  // A link without a lease is no connection; the LAN's static address is.
  assert.deepEqual(await page.locator('.iface h3').allTextContents(),
    ['WAN (eth0) Link up, no lease', 'LAN (eth1) Connected']);
  assert.equal(await text(field('eth0', 'link')), 'Up, connected');
  assert.equal(await text(field('eth0', 'mac')), `${colon(WAN_FACTORY_MAC)} (the factory MAC)`);
  assert.equal(await text(field('eth0', 'clone')), 'Off');
  assert.equal(await text(field('eth0', 'factory')), colon(WAN_FACTORY_MAC));
  assert.equal(await text(field('eth0', 'ipv4')), 'None');
  assert.match(await text(field('eth0', 'lease')), /^None: the provider has not given an address/);
  assert.equal(await text(field('eth1', 'ipv4')), '192.168.77.1/24');
  assert.equal(await text(field('eth1', 'lease')), 'Not used: the address is set by hand');
  await snap(page, 's1-status');
});

test('the Apply hint goes when the box is unticked, and the unused field looks off', async () => {
  await page.click('#use-mine');
  await status(/Press Apply to clone it/);
  assert.equal(await page.getAttribute('#mac', 'placeholder'), 'for example 02:1a:2b:3c:4d:5e');
  await page.uncheck('#enabled');
  assert.equal(await page.textContent('#status'), '');
  assert.equal(await page.isDisabled('#mac'), true);
  assert.equal(await page.getAttribute('#mac', 'placeholder'), '');
  assert.equal(await page.$eval('#mac', (e) => getComputedStyle(e).borderStyle), 'dashed');
  assert.match(await page.$eval('label[for="mac"]', (e) => getComputedStyle(e, '::after').content), /not used while cloning is off/);
  await snap(page, 's2-field-off');
});

test('cloning on the WAN: the wait for the provider is shown, then MAC and lease in the panel', async () => {
  await openPage();
  // The set waits a moment on its way, so the page's wait for the provider shows.
  const slow = async (route) => {
    if (route.request().postDataJSON()?.method === 'set') await new Promise((r) => setTimeout(r, 1500));
    await route.continue();
  };
  await page.route('**/webapi/entry', slow);
  try {
    await page.click('#use-mine');
    await status(/Press Apply/);
    await page.click('#apply');
    await status(new RegExp(`^Asking the internet provider whether it would serve ${colon(PC_MAC)} on WAN \\(eth0\\)\\. ` +
      'This takes up to 3 seconds; nothing changes until it answers\\.$'));
    assert.equal(await page.isVisible('#progress'), true);
    await snap(page, 's3-asking-provider');
    await status(new RegExp(`^Done: WAN \\(eth0\\) now uses the cloned MAC address ${colon(PC_MAC)} ` +
      'and has the address 10\\.77\\.0\\.\\d+ from the provider\\.$'), SWITCH_MS);
  } finally {
    await page.unroute('**/webapi/entry', slow);
  }
  assert.equal(await page.isVisible('#progress'), false);
  assert.equal(await text(page.locator('#iface-eth0 .badge')), 'Connected');
  assert.equal(await text(field('eth0', 'mac')), `${colon(PC_MAC)} (the cloned MAC)`);
  assert.equal(await text(field('eth0', 'clone')), `On: ${colon(PC_MAC)}`);
  assert.equal(await text(field('eth0', 'factory')), colon(WAN_FACTORY_MAC));
  assert.match(await text(field('eth0', 'ipv4')), /^10\.77\.0\.\d+\/24, gateway 10\.77\.0\.1$/);
  // The day shows too when the lease ends after midnight.
  assert.match(await text(field('eth0', 'lease')),
    /^10\.77\.0\.\d+ from 10\.77\.0\.1, expires (\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d \((in 10 min 00 s|in 9 min \d\d s)\)$/);
  await snap(page, 's4-wan-cloned');
});

test("turning cloning off on the WAN is refused, with the log's reason", async () => {
  await page.uncheck('#enabled');
  await page.click('#apply');
  const message = await status(/could not apply/, SWITCH_MS);
  assert.match(message, new RegExp(`Reason from the appliance's log: no DHCP offer for ${colon(WAN_FACTORY_MAC)} ` +
    'on eth0 within 3000 ms\\. The internet provider did not offer an address to this MAC address'));
  assert.match(message, /The saved setting of WAN \(eth0\) is unchanged\.$/);
  // The reason comes first; the module's diagnostic lines are folded under details,
  // as diagnostics (its level in words is "diag", not in the colour of errors).
  assert.equal(await page.isVisible('#reason'), true);
  const first = page.locator('#reason .call-lines li').first();
  assert.match(await text(first.locator('.log-text')), /^no DHCP offer for /);
  assert.equal(await text(first.locator('.log-tag')), 'kolv-webapid');
  const details = page.locator('#reason details');
  assert.equal(await details.evaluate((d) => d.open), false);
  assert.match(await text(details.locator('summary')), /^details: \d+ diagnostic lines? of the module$/);
  await page.click('#reason summary');
  const diag = details.locator('li');
  assert.ok(await diag.count() >= 1);
  assert.deepEqual(new Set(await diag.locator('.log-level').allTextContents()), new Set(['diag']));
  assert.deepEqual(new Set(await diag.locator('.log-tag').allTextContents()), new Set(['kolv-webapid']));
  for (const t of await diag.locator('.log-text').allTextContents()) assert.match(t, /^macclone_handler\.cpp:\d+ /);
  const colour = (loc) => loc.evaluate((e) => getComputedStyle(e).color);
  const errColour = await page.evaluate(() => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--err)';
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  });
  assert.notEqual(await colour(diag.first().locator('.log-level')), errColour);
  assert.equal(await page.locator('#reason .lvl-err').count(), 0);
  // Nothing changed on the interface.
  assert.equal(await text(field('eth0', 'mac')), `${colon(PC_MAC)} (the cloned MAC)`);
  await snap(page, 's5-wan-off-refused');
});

test('the log view: all of it, runs of a line folded, filtered by level and by program', async () => {
  const items = page.locator('#log-lines li');
  await page.locator('#log-lines li', { hasText: 'no DHCP offer for' }).first().waitFor({ timeout: WAIT_MS });
  const all = await items.allTextContents();
  assert.ok(all.some((l) => / udhcpc\b/.test(l)), 'the DHCP client logs too');
  assert.ok(all.some((l) => /syslogd started/.test(l)) || all.length >= 200, all.slice(0, 3).join('\n'));
  // No run of one line is left unfolded.
  const shown = await page.$$eval('#log-lines li', (lis) => lis.map((li) =>
    ['.log-level', '.log-tag', '.log-text'].map((c) => li.querySelector(c)?.textContent ?? '').join(' ')));
  for (let i = 1; i < shown.length; i++) assert.notEqual(shown[i], shown[i - 1], `a run of "${shown[i]}" not folded`);
  await snap(page, 's6-log');

  // Errors only: no diagnostics, only lines logged at err or worse.
  await page.selectOption('#log-level', 'err');
  await page.waitForFunction(() => [...document.querySelectorAll('#log-lines li .log-level')]
    .every((e) => ['err', 'crit', 'alert', 'emerg'].includes(e.textContent)), null, { timeout: WAIT_MS });
  assert.match(await page.textContent('#log-note'), /^\d+ of the \d+ lines read match the filters\./);
  await page.selectOption('#log-level', 'all');

  // One program: the DHCP client's lines alone, read from the lines kept.
  await page.selectOption('#log-program', 'udhcpc');
  await page.waitForFunction(() => [...document.querySelectorAll('#log-lines li')]
    .every((li) => li.querySelector('.log-tag')?.textContent === 'udhcpc'), null, { timeout: WAIT_MS });
  assert.ok(await items.count() > 0);
  // The DHCP client's discover, sent every second before the first lease: folded among
  // its own lines (in the whole log the DHCPv6 client's lines come between them).
  const discover = page.locator('#log-lines li', { hasText: 'broadcasting discover' }).filter({ has: page.locator('.log-count') });
  assert.ok(await discover.count() >= 1, all.join('\n'));
  assert.match(await text(discover.first().locator('.log-count')), /^×\d+$/);

  // The web API host's lines are read alone from the appliance.
  await page.selectOption('#log-program', 'kolv-webapid');
  await page.waitForFunction(() => [...document.querySelectorAll('#log-lines li')]
    .every((li) => li.querySelector('.log-tag')?.textContent === 'kolv-webapid'), null, { timeout: WAIT_MS });
  assert.ok(await items.count() > 0);
  // New lines come with Refresh, after the ones shown.
  await sim.api('set', { ifname: 'eth1', enabled: true, mac: 'zz' });
  await page.click('#log-refresh');
  await page.locator('#log-lines li:last-child', { hasText: 'Error when set mac by ifconfig' }).waitFor({ timeout: WAIT_MS });
  assert.equal(await text(page.locator('#log-lines li:last-child .log-level')), 'err', 'a failure of the module stays an error');
  assert.equal(await page.locator('#log-lines li', { hasText: 'no DHCP offer for' }).count(), 1, 'lines shown once');
  await snap(page, 's7-log-host-only');
  await page.selectOption('#log-program', '');
});

test('a MAC that the provider refuses: the wait with the seconds left, then the previous MAC back and why', async () => {
  const REFUSED = '020000000e81';
  const WATCH_S = 20; // the page's polls see the watch
  await sim.ctl('isp-register', REFUSED);
  await sim.ctl('isp-refuse-lease', REFUSED);
  await setWatchS(sim, WATCH_S);
  const lease = (await sim.api('get', { ifname: 'eth0' }, STATUS_API)).data.lease;
  assert.ok(lease, 'no lease on the cloned MAC');
  await openPage();
  assert.match(await text(field('eth0', 'switch')), /^Bound at (\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d: lease 10\.77\.0\.\d+ for 02:6b:6f:00:00:a1 on eth0 after \d+ s$/);
  await page.check('#enabled');
  await page.fill('#mac', colon(REFUSED));
  await page.click('#apply');
  const waiting = await status(/Waiting for the provider's lease/, SWITCH_MS);
  assert.match(waiting, new RegExp(`^WAN \\(eth0\\) now uses the cloned MAC address ${colon(REFUSED)}\\. ` +
    `Waiting for the provider's lease \\((\\d+) s\\); without one the appliance goes back to ${colon(PC_MAC)}\\.$`));
  assert.ok(Number(waiting.match(/\((\d+) s\)/)[1]) <= WATCH_S, waiting);
  assert.match(await text(field('eth0', 'switch')), new RegExp(`^Waiting for the provider's lease \\(\\d+ s\\) on ${colon(REFUSED)}; ` +
    `without one the appliance goes back to ${colon(PC_MAC)}$`));
  assert.equal(await text(field('eth0', 'mac')), `${colon(REFUSED)} (the cloned MAC)`);
  await snap(page, 's8-watching');

  const reason = `no DHCP lease for ${colon(REFUSED)} on eth0 within ${WATCH_S} s after the switch; reverted to ${colon(PC_MAC)}`;
  // The previous MAC is back and why; then its lease again.
  const reverted = await status(/went back to/, decisionMs(WATCH_S));
  const back = `The provider gave ${colon(REFUSED)} no address, so the appliance went back to ${colon(PC_MAC)} ` +
    `and its previous setting. Reason from the appliance: ${reason}.`;
  assert.ok(reverted.startsWith(back), reverted);
  const again = await status(/(from the provider again|what it has now)\.$/, SWITCH_MS);
  assert.equal(again, `${back} It has the address ${lease.address} from the provider again.`);
  assert.match(await text(field('eth0', 'lease')), new RegExp(`^${lease.address.replaceAll('.', '\\.')} from 10\\.77\\.0\\.1, expires `));
  assert.match(await text(field('eth0', 'switch')), new RegExp(`^Reverted at (\\d{4}-\\d\\d-\\d\\d )?\\d\\d:\\d\\d:\\d\\d: ${reason}$`));
  assert.equal(await field('eth0', 'switch').getAttribute('class'), 'warn');
  assert.equal(await text(field('eth0', 'mac')), `${colon(PC_MAC)} (the cloned MAC)`);
  assert.equal(await text(field('eth0', 'clone')), `On: ${colon(PC_MAC)}`);
  // The form shows the setting that is back.
  assert.equal(await page.inputValue('#mac'), colon(PC_MAC));
  assert.equal(await page.isChecked('#enabled'), true);
  await snap(page, 's9-reverted');
});
