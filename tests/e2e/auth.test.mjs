// SPDX-License-Identifier: Apache-2.0
// The admin login of the emulated appliance through the forwarder: nothing is
// called without it, its password is unique to the state folder, shown to the one
// who runs the emulator and nowhere else, and can be changed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { join } from 'node:path';
import { startSim, waitFor, API, KOLV_SIM, BUILD_DIR, SIM_SKIP } from './harness.mjs';

const GET = { api: API, version: 1, method: 'get', params: { ifname: 'eth1' } };

let sim;
before(async () => { if (!SIM_SKIP) sim = await startSim(); });
after(async () => { await sim?.stop(); });

const entry = (headers) => fetch(new URL('webapi/entry', sim.url), {
  method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(GET),
}).then(async (r) => ({ status: r.status, json: await r.json() }));

// Text in any process's command line or in the emulator's log files.
function exposures(secret) {
  const found = [];
  for (const p of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      if (readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(secret)) found.push(`pid ${p}`);
    } catch { /* gone */ }
  }
  for (const f of readdirSync(join(sim.state, 'log'), { recursive: true })) {
    const path = join(sim.state, 'log', f);
    if (statSync(path).isFile() && readFileSync(path, 'utf8').includes(secret)) found.push(`log/${f}`);
  }
  return found;
}

function setPassword(password) {
  return new Promise((res, rej) => {
    const child = execFile(KOLV_SIM, ['ctl', '--state', sim.state, 'set-password'], (err, stdout, stderr) =>
      (err ? rej(new Error(`${err.message}\n${stderr}`)) : res(stdout)));
    child.stdin.end(`${password}\n`);
  });
}

test('calls need a login; the password is the state folder\'s own and shown to its user', { skip: SIM_SKIP }, async () => {
  const password = sim.password();
  assert.match(password, /^[a-z2-9]{5}(-[a-z2-9]{5}){3}$/);
  assert.equal(statSync(join(sim.state, 'admin-password')).mode & 0o777, 0o600);
  await waitFor('the banner', () => sim.output().includes(`Log in as admin with the password ${password}`));
  assert.match(await sim.ctl('status'), new RegExp(`admin login: user admin, password ${password}`));

  assert.deepEqual((await entry({})).json.error.code, 4020);
  assert.equal((await entry({})).status, 401);
  const wrong = await sim.login('admin', `${password}x`);
  assert.equal(wrong.status, 401);
  assert.equal(wrong.json.error.code, 4022);
  assert.equal(wrong.cookie, '');

  const s = await sim.login();
  assert.equal(s.status, 200);
  assert.equal((await entry({ Cookie: s.cookie })).status, 403); // no token
  assert.deepEqual((await entry(s.headers)).json,
    { success: true, data: { ifname: 'eth1', mac: '', enabled: false } });
  const out = await fetch(new URL('webapi/logout', sim.url), {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...s.headers }, body: '{}',
  });
  assert.equal(out.status, 200);
  assert.equal((await entry(s.headers)).status, 401);
  assert.deepEqual(exposures(password), []);
  assert.deepEqual(exposures(s.cookie.split('=')[1]), []);
});

test('ctl set-password changes it at once; --reset makes a new one', { skip: SIM_SKIP }, async () => {
  const old = sim.password();
  const s = await sim.login();
  assert.equal(s.status, 200);
  assert.match(await setPassword('a chosen one 7'), /sessions of the old one have ended/);
  assert.equal(sim.password(), 'a chosen one 7');
  assert.equal(statSync(join(sim.state, 'admin-password')).mode & 0o777, 0o600);
  assert.equal((await entry(s.headers)).status, 401);
  assert.equal((await sim.login('admin', old)).status, 401);
  assert.equal((await sim.login('admin', 'a chosen one 7')).status, 200);
  assert.deepEqual(exposures('a chosen one 7'), []);
  await assert.rejects(setPassword(''), /the password is empty/);

  // Kept across a restart; a factory reset makes a new random one.
  await sim.restart();
  assert.equal((await sim.login('admin', 'a chosen one 7')).status, 200);
  await sim.restart({ reset: true });
  assert.notEqual(sim.password(), 'a chosen one 7');
  assert.equal((await sim.login('admin', 'a chosen one 7')).status, 401);
  assert.equal((await sim.api('get', { ifname: 'eth0' })).success, true);
});

test('the host keeps its audit trail in the state folder: a login and a set, chained', { skip: SIM_SKIP }, async () => {
  const dir = join(sim.state, 'host');
  assert.equal(statSync(dir).mode & 0o777, 0o700);
  const file = join(dir, 'audit.log');
  assert.match(await sim.ctl('status'), new RegExp(`audit file: ${file} `));
  assert.equal((await sim.api('set', { ifname: 'eth1', enabled: false })).success, true);
  const records = readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.ok(records.some((r) => r.api === 'webapi' && r.method === 'login' && r.user === 'admin' && r.code === 0));
  assert.ok(records.some((r) => r.api === API && r.method === 'set' && r.user === 'admin' && r.params.ifname === 'eth1'));
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(statSync(join(dir, 'device-secret')).mode & 0o777, 0o600);
  const verified = await new Promise((res) => {
    execFile(join(BUILD_DIR, 'host', 'kolv-webapid'), ['--verify-audit', file],
      (err, stdout, stderr) => res({ code: err ? err.code : 0, out: stdout + stderr }));
  });
  assert.equal(verified.code, 0, verified.out);
});

// POST over HTTPS, trusting `ca`: {status, headers, json}.
function httpsPost(url, path, body, ca) {
  return new Promise((res, rej) => {
    const req = httpsRequest(new URL(path, url), {
      method: 'POST', ca, headers: { 'Content-Type': 'application/json', Origin: url.replace(/\/$/, '') },
    }, (r) => {
      let text = '';
      r.on('data', (d) => { text += d; });
      r.on('end', () => res({ status: r.statusCode, headers: r.headers, json: JSON.parse(text) }));
    });
    req.on('error', rej);
    req.end(JSON.stringify(body));
  });
}

test('--https serves on a certificate of its own, made at first boot, with a Secure cookie', { skip: SIM_SKIP }, async () => {
  const tls = await startSim({ https: true });
  try {
    assert.match(tls.url, /^https:\/\/127\.0\.0\.1:\d+\/$/);
    const ca = readFileSync(join(tls.state, 'host', 'tls-cert.pem'), 'utf8');
    assert.equal(statSync(join(tls.state, 'host', 'tls-key.pem')).mode & 0o777, 0o600);
    await waitFor('the banner', () => /--cacert \S*host\/tls-cert\.pem call /.test(tls.output()));
    const r = await httpsPost(tls.url, 'webapi/login', { username: 'admin', password: tls.password() }, ca);
    assert.equal(r.status, 200);
    assert.match(r.headers['set-cookie'][0], /^kolv_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=\/; Secure$/);
    const call = await httpsPost(tls.url, 'webapi/entry', GET, ca);
    assert.equal(call.status, 401); // no cookie sent: still behind the login
    await assert.rejects(httpsPost(tls.url, 'webapi/login', {}, undefined), /self-signed|certificate/);
  } finally {
    await tls.stop();
  }
});
