// SPDX-License-Identifier: Apache-2.0
// Unit tests of the page's session logic without a browser: the login's answers in
// words, the CSRF token on every call, and the notice of an ended session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callApi } from '../../web/macclone.js';
import {
  ApiError, logIn, logOut, loginMessage, onSessionEnded, resumeSession, sessionHeaders,
} from '../../web/session.js';

// A fetch that answers each request with the next of `answers` ([status, body,
// headers]) and records the requests.
function fakeFetch(answers, seen = []) {
  return async (url, init) => {
    seen.push({ url, init });
    const [status, body, headers = {}] = answers.shift();
    return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } });
  };
}
const fail = (code, detail = '') => ({ success: false, error: { code, detail } });

test('a login keeps the token for the calls, and an ended session is noticed', async () => {
  const seen = [];
  const fetchFn = fakeFetch([
    [200, { success: true, data: { csrf_token: 'ab12', idle_timeout_s: 300 } }],
    [200, { success: true, data: null }],
    [401, fail(4020, 'not logged in')],
  ], seen);
  assert.deepEqual(await logIn('admin', 'pw', { fetchFn }), { open: false, idleTimeoutS: 300 });
  assert.equal(seen[0].url, '/webapi/login');
  assert.deepEqual(JSON.parse(seen[0].init.body), { username: 'admin', password: 'pw' });
  assert.deepEqual(sessionHeaders(), { 'X-KOLV-CSRF': 'ab12' });

  await callApi('set', {}, { fetchFn });
  assert.equal(seen[1].init.headers['X-KOLV-CSRF'], 'ab12');
  let ended = 0;
  onSessionEnded(() => { ended++; });
  await assert.rejects(callApi('get', {}, { fetchFn }), { kind: 'api', code: 4020 });
  assert.equal(ended, 1);
  assert.deepEqual(sessionHeaders(), {});
});

test('login failures have their kinds and words', async () => {
  const cases = [
    [[401, fail(4022)], { kind: 'wrong' }, /user name or the password is wrong/],
    [[429, fail(4023), { 'Retry-After': '8' }], { kind: 'throttled', retryAfter: 8 }, /Try again in 8 seconds\./],
    [[503, fail(4024), { 'Retry-After': '1' }], { kind: 'busy' }, /busy with other logins/],
    [[403, fail(4008, 'Origin not allowed')], { kind: 'refused', code: 4008 }, /refused the login \(error 4008: Origin not allowed\)/],
    [[502, 'not the envelope'], { kind: 'http', status: 502 }, /HTTP status 502/],
  ];
  for (const [answer, want, words] of cases) {
    await assert.rejects(logIn('admin', 'pw', { fetchFn: fakeFetch([answer]) }), (e) => {
      assert.ok(e instanceof ApiError);
      for (const [k, v] of Object.entries(want)) assert.equal(e[k], v, k);
      assert.match(loginMessage(e), words);
      return true;
    });
  }
  const unreachable = async () => { throw new TypeError('Failed to fetch'); };
  await assert.rejects(logIn('admin', 'pw', { fetchFn: unreachable }), { kind: 'unreachable' });
  assert.equal(loginMessage(new ApiError('throttled', { retryAfter: 5 }), 1), 'Too many failed logins. Try again in 1 second.');
});

test('a reloaded page resumes its session, or has none; a host without accounts is open', async () => {
  assert.equal(await resumeSession({ fetchFn: fakeFetch([[401, fail(4020)]]) }), null);
  assert.deepEqual(await resumeSession({ fetchFn: fakeFetch([[200, { success: true, data: { csrf_token: 'cd34', idle_timeout_s: 60 } }]]) }),
    { open: false, idleTimeoutS: 60 });
  assert.deepEqual(sessionHeaders(), { 'X-KOLV-CSRF': 'cd34' });
  const seen = [];
  await logOut({ fetchFn: fakeFetch([[200, { success: true, data: null }]], seen) });
  assert.equal(seen[0].url, '/webapi/logout');
  assert.equal(seen[0].init.headers['X-KOLV-CSRF'], 'cd34');
  assert.deepEqual(sessionHeaders(), {});
  assert.deepEqual(await resumeSession({ fetchFn: fakeFetch([[200, { success: true, data: { csrf_token: '', idle_timeout_s: 0 } }]]) }),
    { open: true, idleTimeoutS: 0 });
  await assert.rejects(resumeSession({ fetchFn: fakeFetch([[500, { nope: 1 }]]) }), { kind: 'http' });
});

test('a login tells the failed logins since the last one', async () => {
  const { failedLoginsNotice } = await import('../../web/audit.js');
  const ok = (failed) => [200, { success: true, data: { csrf_token: 'ab', idle_timeout_s: 300, failed_logins: failed } }];
  const s = await logIn('admin', 'pw', { fetchFn: fakeFetch([ok(3)]) });
  assert.equal(s.failedLogins, 3);
  assert.equal(failedLoginsNotice(s.failedLogins), '3 failed logins since your last login.');
  assert.equal(failedLoginsNotice(1), '1 failed login since your last login.');
  assert.equal(failedLoginsNotice(0), '');
  assert.equal(failedLoginsNotice(undefined), ''); // a host without an audit file
});
