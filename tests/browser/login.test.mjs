// SPDX-License-Identifier: Apache-2.0
// The admin page's login in a real browser against the emulated appliance (with a
// short session idle timeout): the login view, a wrong password, throttled logins,
// logout, and a session that ends while the user types.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim } from '../e2e/harness.mjs';
import { openPage, snap } from './browser.mjs';

const WAIT_MS = 10000;
const IDLE_S = 3;

let sim;
let browser;
let page;

async function loginStatus(pattern, timeout = WAIT_MS) {
  const el = page.locator('#login-status').filter({ hasText: pattern });
  await el.waitFor({ timeout });
  return el.textContent();
}

async function logIn(password) {
  await page.fill('#password', password);
  await page.click('#login');
}

async function settled() {
  await page.locator('#app-view').waitFor({ timeout: WAIT_MS });
  await page.locator('#clone-form[aria-busy="false"]').waitFor({ timeout: WAIT_MS });
  await page.locator('#state-enabled').filter({ hasText: /^(On|Off)/ }).waitFor({ timeout: WAIT_MS });
}

before(async () => {
  sim = await startSim({ sessionIdle: IDLE_S });
  ({ browser, page } = await openPage());
});

after(async () => {
  await browser?.close();
  await sim?.stop();
});

test('the page opens on the login view, and a wrong password is told', async () => {
  await page.goto(sim.url);
  await page.locator('#login-form').waitFor({ timeout: WAIT_MS });
  assert.equal(await page.isHidden('#app-view'), true);
  assert.equal(await page.isHidden('#logout'), true);
  assert.equal(await page.inputValue('#username'), 'admin');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  await snap(page, 'login-1-view');
  await logIn('not the password');
  await loginStatus(/The user name or the password is wrong\./);
  assert.equal(await page.isHidden('#app-view'), true);
  await snap(page, 'login-2-wrong');
});

test('after five failures the page says how long to wait, then lets the right password in', async () => {
  // One failure came before; wrong passwords until the host holds them back (a slow
  // machine may let a wait pass between two of them).
  let text = '';
  for (let i = 0; i < 10 && !/Too many/.test(text); i++) {
    await logIn(`wrong ${i}`);
    await page.locator('#login-form[aria-busy="false"]').waitFor({ timeout: WAIT_MS });
    text = await page.textContent('#login-status');
    assert.match(text, i < 4 ? /password is wrong/ : /password is wrong|Too many failed logins/);
  }
  assert.match(text, /^Too many failed logins\. Try again in \d+ seconds?\.$/);
  // The button is off while the wait counts down: Enter sends nothing either.
  assert.equal(await page.isDisabled('#login'), true);
  let logins = 0;
  const count = (r) => { if (new URL(r.url()).pathname === '/webapi/login') logins++; };
  page.on('request', count);
  await page.fill('#password', 'one more');
  await page.press('#password', 'Enter');
  await snap(page, 'login-3-throttled');
  await loginStatus(/You can try again now\./, 65000);
  page.off('request', count);
  assert.equal(logins, 0, 'a login was sent during the wait');
  assert.equal(await page.isDisabled('#login'), false);
  await logIn(sim.password());
  await settled();
  assert.equal(await page.isVisible('#logout'), true);
  assert.equal(await page.inputValue('#password'), '');
  await snap(page, 'login-4-logged-in');
});

test('a session that ends returns to the login view and keeps what was typed', async () => {
  await page.selectOption('#ifname', 'eth1');
  await settled();
  await page.check('#enabled');
  await page.fill('#mac', '02:5a:00:00:00:07');
  // No call for longer than the idle timeout: the login view comes back by itself.
  await loginStatus(/Your session has ended\. Log in again to go on; what you entered on the page is kept\./,
    (IDLE_S + 5) * 1000);
  assert.equal(await page.isHidden('#app-view'), true);
  await snap(page, 'login-5-expired');
  await logIn(sim.password());
  await page.locator('#app-view').waitFor({ timeout: WAIT_MS });
  assert.equal(await page.inputValue('#ifname'), 'eth1');
  assert.equal(await page.isChecked('#enabled'), true);
  assert.equal(await page.inputValue('#mac'), '02:5a:00:00:00:07');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'mac'); // the keyboard is back where it was
  await page.click('#apply');
  await page.locator('#status').filter({ hasText: /Done: LAN \(eth1\) now uses the cloned MAC address 02:5a:00:00:00:07/ })
    .waitFor({ timeout: 45000 });
});

test('a call refused for an ended session says nothing was changed, and works after the login', async () => {
  // The session ends under the page (as when the host restarts or the password
  // changes): the next call is refused and the login view comes back.
  await page.context().clearCookies();
  await page.fill('#mac', '02:5a:00:00:00:08');
  await page.click('#apply');
  await loginStatus(/Your session has ended/);
  await logIn(sim.password());
  await page.locator('#app-view').waitFor({ timeout: WAIT_MS });
  assert.match(await page.textContent('#status'), /Your session has ended; log in again .*Nothing was changed\./);
  assert.equal(await page.inputValue('#mac'), '02:5a:00:00:00:08');
  assert.equal((await sim.api('get', { ifname: 'eth1' })).data.mac, '025a00000007');
  await page.click('#apply');
  await page.locator('#status').filter({ hasText: /Done: LAN \(eth1\) now uses the cloned MAC address 02:5a:00:00:00:08/ })
    .waitFor({ timeout: 45000 });
});

test('logout returns to the login view, and the session is gone', async () => {
  const cookies = await page.context().cookies();
  const session = cookies.find((c) => c.name === 'kolv_session');
  assert.ok(session);
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  await page.click('#logout');
  await loginStatus(/You have logged out\./);
  assert.equal(await page.isHidden('#app-view'), true);
  await snap(page, 'login-6-logged-out');
  const r = await fetch(new URL('webapi/entry', sim.url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: `kolv_session=${session.value}` },
    body: JSON.stringify({ api: 'KOLV.Core.Network.MACClone', version: 1, method: 'get', params: { ifname: 'eth0' } }),
  });
  assert.equal(r.status, 401);
  // A reload stays at the login.
  await page.reload();
  await page.locator('#login-form').waitFor({ timeout: WAIT_MS });
  assert.equal(await page.isHidden('#app-view'), true);
});
