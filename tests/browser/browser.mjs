// SPDX-License-Identifier: Apache-2.0
// Starts the system's chromium through playwright-core and keeps screenshots.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run `npm ci` in tests/browser');
}

const here = path.dirname(fileURLToPath(import.meta.url));

// The browser to drive: $CHROMIUM_PATH, else chromium on PATH.
export function findChromium() {
  const set = process.env.CHROMIUM_PATH;
  if (set) {
    if (!fs.existsSync(set)) throw new Error(`CHROMIUM_PATH=${set}: no such file`);
    return set;
  }
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir || '.', name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* next */ }
    }
  }
  throw new Error('chromium not found on PATH (install Debian\'s chromium, or set CHROMIUM_PATH)');
}

export async function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium's own sandbox cannot start as root; elsewhere it stays on.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-gpu', '--disable-quic',
    ],
  });
}

export const DESKTOP = { width: 1280, height: 900 };
export const PHONE = { width: 390, height: 844 };

// Where the screenshots go: $KOLV_BROWSER_ARTIFACTS (CTest sets it under the build
// folder), else build/test-artifacts/browser.
export const artifactsDir = process.env.KOLV_BROWSER_ARTIFACTS ||
  path.resolve(here, '../../build/test-artifacts/browser');

// Keeps a full-page screenshot of the page as it is, at desktop and phone width.
export async function snap(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const size = page.viewportSize();
  for (const [suffix, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: path.join(artifactsDir, `${name}-${suffix}.png`), fullPage: true });
  }
  if (size) await page.setViewportSize(size);
}

// Opens the page and logs in as the emulator's admin; the session then lives in the
// browser context.
export async function logInAsAdmin(page, sim, timeout = 10000) {
  await page.goto(sim.url);
  await page.fill('#password', sim.password());
  await page.click('#login');
  await page.locator('#app-view').waitFor({ timeout });
}

// A browser with one page at desktop width whose errors fail the test; `watch(page)`
// runs before anything loads. Resolves to {browser, page}.
export async function openPage({ watch } = {}) {
  const browser = await launch();
  try {
    const context = await browser.newContext({ viewport: DESKTOP });
    const page = await context.newPage();
    watch?.(page);
    page.on('pageerror', (e) => { throw e; });
    return { browser, page };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

// openPage, then logged in as the emulator's admin within `timeout`.
export async function openAdminPage(sim, { timeout = 10000, watch } = {}) {
  const opened = await openPage({ watch });
  try {
    await logInAsAdmin(opened.page, sim, timeout);
  } catch (e) {
    await opened.browser.close();
    throw e;
  }
  return opened;
}
