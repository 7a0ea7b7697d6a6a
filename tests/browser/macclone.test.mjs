// SPDX-License-Identifier: Apache-2.0
// Unit tests of the page's logic that needs no browser: MAC entry, the calls and
// their errors in words, waiting for a switch.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  ApiError, callApi, errorMessage, formatMac, parseMac, sameSetting, waitForSetting,
} from '../../web/macclone.js';

describe('parseMac', () => {
  const accepted = [
    ['021a2b3c4d5e', '021a2b3c4d5e'],
    ['021A2B3C4D5E', '021a2b3c4d5e'],
    ['02:1a:2b:3c:4d:5e', '021a2b3c4d5e'],
    ['02-1A-2b-3C-4d-5E', '021a2b3c4d5e'],
    ['  0a:00:00:00:00:01\n', '0a0000000001'],
    ['fe:ff:ff:ff:ff:ff', 'feffffffffff'],
  ];
  for (const [text, mac] of accepted) {
    test(`accepts ${JSON.stringify(text)}`, () => {
      assert.deepEqual(parseMac(text), { ok: true, mac });
    });
  }

  const refused = [
    ['', /Enter the MAC address/],
    ['   ', /Enter the MAC address/],
    ['021a2b3c4d5', /not a MAC address/], // 11 digits
    ['021a2b3c4d5e0', /not a MAC address/], // 13 digits
    ['02:1a:2b:3c:4d', /not a MAC address/],
    ['02:1a-2b:3c:4d:5e', /not a MAC address/], // mixed separators
    ['02:1a:2b:3c:4d:5g', /not a MAC address/],
    ['2:1a:2b:3c:4d:5e', /not a MAC address/], // a pair cut short
    ['021a.2b3c.4d5e', /not a MAC address/],
    ['02 1a 2b 3c 4d 5e', /not a MAC address/],
    ['02:1a:2b:3c:4d:5e:', /not a MAC address/],
    ['00:00:00:00:00:00', /all-zero/],
    ['000000000000', /all-zero/],
    ['ff:ff:ff:ff:ff:ff', /broadcast/],
    ['01:00:5e:00:00:01', /multicast/],
    ['33-33-00-00-00-01', /multicast/],
    ['0B0000000000', /multicast/],
  ];
  for (const [text, message] of refused) {
    test(`refuses ${JSON.stringify(text)}`, () => {
      const r = parseMac(text);
      assert.equal(r.ok, false);
      assert.match(r.message, message);
    });
  }
});

test('formatMac writes 12 digits as lower-case pairs and leaves other text alone', () => {
  assert.equal(formatMac('0A1B2C3D4E5F'), '0a:1b:2c:3d:4e:5f');
  assert.equal(formatMac(''), '');
  assert.equal(formatMac('not-a-mac'), 'not-a-mac');
  assert.equal(formatMac('0a:1b:2c:3d:4e:5f'), '0a:1b:2c:3d:4e:5f');
});

test('sameSetting compares the state, and the MAC only when cloning is on', () => {
  assert.ok(sameSetting({ enabled: true, mac: '0A1B2C3D4E5F' }, { enabled: true, mac: '0a1b2c3d4e5f' }));
  assert.ok(!sameSetting({ enabled: true, mac: '0a1b2c3d4e50' }, { enabled: true, mac: '0a1b2c3d4e5f' }));
  assert.ok(!sameSetting({ enabled: false, mac: '' }, { enabled: true, mac: '0a1b2c3d4e5f' }));
  assert.ok(sameSetting({ enabled: false, mac: '' }, { enabled: false, mac: '' }));
  assert.ok(!sameSetting(null, { enabled: false, mac: '' }));
});

// A fetch that answers with the given status and body text and records the request.
function fakeFetch(status, text, seen = []) {
  return async (url, init) => {
    seen.push({ url, init });
    return new Response(text, { status, headers: { 'Content-Type': 'application/json' } });
  };
}

describe('callApi', () => {
  test('posts the envelope as JSON and resolves to the data', async () => {
    const seen = [];
    const data = await callApi('set', { ifname: 'eth1', enabled: false },
      { fetchFn: fakeFetch(200, '{"success": true, "data": null}', seen) });
    assert.equal(data, null);
    assert.equal(seen.length, 1);
    assert.equal(seen[0].url, '/webapi/entry');
    assert.equal(seen[0].init.method, 'POST');
    assert.equal(seen[0].init.headers['Content-Type'], 'application/json');
    assert.deepEqual(JSON.parse(seen[0].init.body), {
      api: 'KOLV.Core.Network.MACClone', version: 1, method: 'set', params: { ifname: 'eth1', enabled: false },
    });
  });

  const failures = [
    ['module error', 200, '{"success": false, "error": {"code": 4302, "detail": "ifname"}}',
      { kind: 'api', code: 4302, detail: 'ifname', status: 200 }],
    ['module error without detail', 200, '{"success": false, "error": {"code": 4300}}',
      { kind: 'api', code: 4300, detail: null, status: 200 }],
    ['host error', 404, '{"success": false, "error": {"code": 4005, "detail": "unknown method"}}',
      { kind: 'api', code: 4005, detail: 'unknown method', status: 404 }],
    ['answer that is not JSON', 502, '<html>Bad gateway</html>', { kind: 'http', code: null, status: 502 }],
    ['JSON that is not the envelope', 200, '{"ok": 1}', { kind: 'http', code: null, status: 200 }],
    ['success without data', 200, '{"success": true}', { kind: 'http', code: null, status: 200 }],
  ];
  for (const [name, status, text, want] of failures) {
    test(`rejects a ${name}`, async () => {
      await assert.rejects(callApi('get', { ifname: 'eth0' }, { fetchFn: fakeFetch(status, text) }),
        (e) => {
          assert.ok(e instanceof ApiError);
          for (const [k, v] of Object.entries(want)) assert.equal(e[k], v, k);
          assert.equal(e.method, 'get');
          return true;
        });
    });
  }

  test('rejects as unreachable when the connection fails', async () => {
    const fetchFn = async () => { throw new TypeError('Failed to fetch'); };
    await assert.rejects(callApi('get', {}, { fetchFn }), { kind: 'unreachable' });
  });

  test('rejects as timeout when no answer comes in time', async () => {
    const fetchFn = (url, init) => new Promise((resolve, reject) => {
      init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    });
    await assert.rejects(callApi('get', {}, { fetchFn, timeoutMs: 20 }), { kind: 'timeout' });
  });
});

describe('errorMessage', () => {
  const api = (code, detail, method = 'set') => new ApiError('api', { code, detail, method });
  const cases = [
    [api(4302, 'ifname'), /"ifname"/],
    [api(4302, 'enabled'), /"enabled"/],
    [api(4302, null), /"mac"/], // the only 4302 without a name
    [api(4300, null, 'get'), /could not read the clone setting/],
    [api(4300, null, 'set'), /could not apply the new setting/],
    [api(4300, null, 'getRemoteMACAddress'), /could not find your computer's MAC address/],
    [api(4003, 'unknown api'), /does not offer MAC cloning \(error 4003: unknown api\)/],
    [api(4008, 'host not allowed'), /refused a request from this address.*error 4008/],
    [api(4010, 'no outcome'), /no answer.*error 4010/],
    [api(4999, null), /reported an error \(error 4999\)/],
    [new ApiError('unreachable', { method: 'get' }), /cannot be reached/],
    [new ApiError('timeout', { method: 'get' }), /did not answer in time/],
    [new ApiError('http', { status: 502, method: 'get' }), /HTTP status 502/],
  ];
  for (const [err, want] of cases) {
    test(`${err.kind} ${err.code ?? ''} ${err.method}`, () => assert.match(errorMessage(err), want));
  }
});

describe('waitForSetting', () => {
  // A clock that moves only when the page sleeps.
  function clock() {
    let t = 0;
    return { now: () => t, sleep: async (ms) => { t += ms; }, slept: () => t };
  }
  const want = { enabled: true, mac: '0a1b2c3d4e5f' };

  test('polls through failed calls until the setting shows', async () => {
    const answers = [
      () => { throw new ApiError('unreachable', { method: 'get' }); },
      () => ({ enabled: false, mac: '' }),
      () => ({ enabled: true, mac: '0a1b2c3d4e5f' }),
    ];
    let calls = 0;
    const c = clock();
    const r = await waitForSetting(async () => answers[calls++](), want, { intervalMs: 1000, timeoutMs: 30000, ...c });
    assert.equal(r.done, true);
    assert.equal(calls, 3);
    assert.equal(c.slept(), 2000);
    assert.deepEqual(r.state, { enabled: true, mac: '0a1b2c3d4e5f' });
  });

  test('gives up at the bound with the last state and error', async () => {
    let calls = 0;
    const c = clock();
    const r = await waitForSetting(async () => {
      calls++;
      if (calls === 1) return { enabled: false, mac: '' };
      throw new ApiError('unreachable', { method: 'get' });
    }, want, { intervalMs: 1000, timeoutMs: 5000, ...c });
    assert.equal(r.done, false);
    assert.equal(calls, 6); // at once, then after 1..5 s
    assert.deepEqual(r.state, { enabled: false, mac: '' });
    assert.equal(r.error.kind, 'unreachable');
  });

  test('is bounded in count even when the clock stands still', async () => {
    let calls = 0;
    const r = await waitForSetting(async () => { calls++; return { enabled: false, mac: '' }; }, want,
      { intervalMs: 1000, timeoutMs: 3000, now: () => 0, sleep: async () => {} });
    assert.equal(r.done, false);
    assert.equal(calls, 4);
  });
});
