// SPDX-License-Identifier: Apache-2.0
// Logic of the MAC clone page that does not touch the DOM: MAC entry, calls to the
// web API and their errors in words, waiting for a switch. Plain ES module, so that
// node can import it for the unit tests.
import {
  ApiError, noteActivity, noteRefusal, postJson, sessionHeaders, transportMessage,
} from './session.js';

export { ApiError };

export const API = 'KOLV.Core.Network.MACClone';
export const API_VERSION = 1;
export const STATUS_API = 'KOLV.Core.Network.Status';
export const ENTRY_URL = '/webapi/entry';

const HEX12 = /^[0-9a-f]{12}$/i;
// Six pairs with one kind of separator throughout.
const SEPARATED = /^[0-9a-f]{2}([:-])[0-9a-f]{2}(?:\1[0-9a-f]{2}){4}$/i;

export const MAC_EXAMPLE = '02:1a:2b:3c:4d:5e';

// Reads a MAC address as people type it: 12 hex digits, bare or in six pairs
// separated by colons or by dashes, either letter case, blanks around it ignored.
// Returns {ok: true, mac} with the 12 digits in lower case (the form the page
// sends), or {ok: false, message} saying what is wrong.
export function parseMac(text) {
  const t = String(text ?? '').trim();
  if (t === '') return { ok: false, message: 'Enter the MAC address to clone.' };
  let digits;
  if (HEX12.test(t)) digits = t;
  else if (SEPARATED.test(t)) digits = t.replace(/[:-]/g, '');
  else {
    return {
      ok: false,
      message: `This is not a MAC address. Enter 12 hexadecimal digits (0-9, a-f), ` +
        `for example ${MAC_EXAMPLE}, ${MAC_EXAMPLE.replaceAll(':', '-')} or ` +
        `${MAC_EXAMPLE.replaceAll(':', '')}.`,
    };
  }
  const mac = digits.toLowerCase();
  if (mac === '000000000000') {
    return { ok: false, message: 'The all-zero address 00:00:00:00:00:00 cannot be cloned.' };
  }
  if (mac === 'ffffffffffff') {
    return { ok: false, message: 'The broadcast address ff:ff:ff:ff:ff:ff cannot be cloned.' };
  }
  if (parseInt(mac.slice(0, 2), 16) & 1) {
    return {
      ok: false,
      message: 'This is a multicast address, which a network card cannot have: ' +
        'the second digit must be even (0, 2, 4, 6, 8, a, c or e).',
    };
  }
  return { ok: true, mac };
}

// The MAC text for people: 12 hex digits as six lower-case pairs with colons; any
// other text as it is.
export function formatMac(text) {
  const t = String(text ?? '');
  return HEX12.test(t) ? t.toLowerCase().match(/../g).join(':') : t;
}

// Whether a `get` answer shows the setting that was asked for.
export function sameSetting(state, want) {
  if (!state || state.enabled !== want.enabled) return false;
  if (!want.enabled) return true;
  return String(state.mac).toLowerCase() === want.mac.toLowerCase();
}

// Calls a method of an API (the MAC clone API unless `api` says another): every call
// of the page goes through here. Resolves to the answer's data (null included);
// rejects with an ApiError. fetchFn and timeoutMs are there for tests.
export async function callApi(method, params = {}, {
  api = API, version = API_VERSION, fetchFn = globalThis.fetch, timeoutMs = 15000,
} = {}) {
  const { res, json: body } = await postJson(ENTRY_URL, { api, version, method, params },
    { fetchFn, timeoutMs, headers: sessionHeaders(), method, api });
  if (body && body.success === true && 'data' in body) {
    noteActivity();
    return body.data;
  }
  if (body && body.success === false && body.error && Number.isInteger(body.error.code)) {
    noteRefusal(body.error.code);
    throw new ApiError('api', { code: body.error.code, detail: body.error.detail ?? null, status: res.status, method, api });
  }
  throw new ApiError('http', { status: res.status, method, api });
}

// What each parameter is, for the messages of 4302. A 4302 without a name comes only
// for `mac` (sent with cloning on).
const PARAMS = {
  ifname: 'the interface name ("ifname") is missing or not a text',
  enabled: 'the on/off switch ("enabled") is missing or not true or false',
  mac: 'the MAC address ("mac") is missing or not a text',
};

const FAILED = {
  get: 'The appliance could not read the clone setting of this interface.',
  set: 'The appliance could not apply the new setting.',
  getRemoteMACAddress: "The appliance could not find your computer's MAC address. " +
    'It looks it up from your IP address, which works only from a computer on its LAN, ' +
    'not from behind another router.',
};

// What the status API's methods failed to do.
const STATUS_FAILED = {
  list: 'The appliance could not list its interfaces.',
  get: 'The appliance could not read the status of this interface.',
  log: 'The appliance could not read its log.',
};

const HOST = {
  4000: 'The appliance could not read the request',
  4001: 'The appliance could not read the request',
  4002: 'The appliance could not read the request',
  4003: 'The appliance does not offer {what}',
  4004: 'The appliance does not offer this version of {what}',
  4005: 'The appliance does not offer this operation of {what}',
  4006: 'The appliance could not read the request',
  4007: 'The request was too large for the appliance',
  4008: 'The appliance refused a request from this address; open the admin page at the appliance\'s own address',
  4009: 'The appliance refused the request',
  4010: 'The appliance gave no answer to the request',
  4011: 'The appliance is busy; try again in a moment',
  4012: 'The appliance could not read the request',
  4020: 'Your session has ended; log in again',
  4021: 'Your session has ended; log in again',
};

// The error in words for the person at the page.
export function errorMessage(err) {
  if (!(err instanceof ApiError)) return `Something went wrong in the page: ${err && err.message}`;
  const transport = transportMessage(err);
  if (transport) return transport;
  if (err.code === 4302) {
    const name = typeof err.detail === 'string' ? err.detail : 'mac';
    const what = PARAMS[name] || `the parameter "${name}" is missing or of the wrong type`;
    return `The appliance refused the request: ${what}.`;
  }
  const status = err.api === STATUS_API;
  if (err.code === 4300) return (status ? STATUS_FAILED : FAILED)[err.method] || 'The operation failed.';
  const detail = typeof err.detail === 'string' && err.detail ? `: ${err.detail}` : '';
  const head = (HOST[err.code] || 'The appliance reported an error')
    .replace('{what}', status ? 'the network status' : 'MAC cloning');
  return `${head} (error ${err.code}${detail}).`;
}

// Polls `get` until it shows `want` or the time is up: first at once, then every
// intervalMs, at most timeoutMs / intervalMs + 1 times. Failed calls count as "not
// yet" (the host may drop connections while the interface switches). Resolves to
// {done, state, error}: the last state read and the last error, either may be null.
export async function waitForSetting(getState, want, {
  intervalMs = 1000, timeoutMs = 30000, now = () => Date.now(),
  sleep = (ms) => new Promise((r) => setTimeout(r, ms)),
} = {}) {
  const end = now() + timeoutMs;
  const attempts = Math.floor(timeoutMs / intervalMs) + 1;
  let state = null;
  let error = null;
  for (let i = 1; ; i++) {
    try {
      state = await getState();
      error = null;
      if (sameSetting(state, want)) return { done: true, state, error };
    } catch (e) {
      error = e;
    }
    if (i >= attempts || now() + intervalMs > end) return { done: false, state, error };
    await sleep(intervalMs);
  }
}
