// SPDX-License-Identifier: Apache-2.0
// The admin session of the page, without DOM: login, the session's CSRF token for
// every call, logout, and the login's errors in words. Plain ES module (node imports
// it for the unit tests).

export const LOGIN_URL = '/webapi/login';
export const SESSION_URL = '/webapi/session';
export const LOGOUT_URL = '/webapi/logout';
export const CSRF_HEADER = 'X-KOLV-CSRF';

// Host errors that mean this page has no usable session (any more).
export const NO_SESSION = 4020;
export const BAD_TOKEN = 4021;
const LOGIN_FAILED = 4022;
const THROTTLED = 4023;
const BUSY = 4024;

let token = '';
let open = false; // the host has no accounts: nothing to log in to
let onEnded = () => {};
let onActive = () => {};

// The headers that a call of the API carries.
export function sessionHeaders() {
  return token ? { [CSRF_HEADER]: token } : {};
}

// Whether the host serves without login.
export const isOpen = () => open;

// `fn` runs when a call finds the session gone (expired, logged out elsewhere).
export function onSessionEnded(fn) {
  onEnded = fn;
}

// `fn` runs whenever the host has answered a call in this session (it restarts the
// session's idle timeout).
export function onActivity(fn) {
  onActive = fn;
}

// Called by the API calls on each answer.
export function noteActivity() {
  if (token) onActive();
}

// Called by the API calls with the host's error code of a refused call.
export function noteRefusal(code) {
  if (code === NO_SESSION || code === BAD_TOKEN) {
    token = '';
    onEnded();
  }
}

// Error of a request of the page to the host. kind: 'unreachable' (no answer),
// 'timeout', 'http' (an answer that is not the envelope, with its status), 'api' (the
// envelope with success false: code and detail as sent); for a login also 'wrong'
// (user or password), 'throttled' (retryAfter: the seconds to wait), 'busy' and
// 'refused' (another host error: code, detail). `method` names the call ('login' for
// the session's own), `api` the API called (null for the session's own).
export class ApiError extends Error {
  constructor(kind, {
    code = null, detail = null, status = null, retryAfter = 0, method = '', api = null,
  } = {}) {
    super(`${method}: ${kind}${kind === 'api' && code !== null ? ' ' + code : ''}`);
    this.name = 'ApiError';
    this.kind = kind;
    this.code = code;
    this.detail = detail;
    this.status = status;
    this.retryAfter = retryAfter;
    this.method = method;
    this.api = api;
  }
}

// The words for an error without the envelope ('unreachable', 'timeout', 'http'),
// else null.
export function transportMessage(err) {
  switch (err.kind) {
    case 'unreachable':
      return 'The appliance cannot be reached. Check the connection to it and try again.';
    case 'timeout':
      return 'The appliance did not answer in time. Try again.';
    case 'http':
      return `The appliance answered with HTTP status ${err.status} and no usable reply.`;
    default:
      return null;
  }
}

// Posts `body` as JSON within `timeoutMs`: every request of the page goes through here.
// Resolves to {res, json}; rejects with an ApiError of `method` and `api` ('timeout',
// 'unreachable', or 'http' for an answer that is not JSON).
export async function postJson(url, body, { fetchFn, timeoutMs, headers = {}, method, api = null }) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  let res;
  try {
    res = await fetchFn(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...headers },
      body: JSON.stringify(body),
      signal: abort.signal,
      cache: 'no-store',
      credentials: 'same-origin',
    });
  } catch {
    throw new ApiError(abort.signal.aborted ? 'timeout' : 'unreachable', { method, api });
  } finally {
    clearTimeout(timer);
  }
  try {
    return { res, json: await res.json() };
  } catch {
    throw new ApiError('http', { status: res.status, method, api });
  }
}

// The session's own requests and their errors, a login's.
const post = (url, body, options) => postJson(url, body, { ...options, method: 'login' });
const loginError = (kind, fields) => new ApiError(kind, { ...fields, method: 'login' });

function takeSession(json, status) {
  const data = json && json.success === true ? json.data : null;
  if (!data || typeof data.csrf_token !== 'string') throw loginError('http', { status });
  token = data.csrf_token;
  open = token === '';
  const session = { open, idleTimeoutS: data.idle_timeout_s };
  // A login's answer tells the failed logins since the last one (a host with an audit file).
  if (Number.isInteger(data.failed_logins)) session.failedLogins = data.failed_logins;
  return session;
}

// Picks up the session that this browser has (a reloaded page). Resolves to
// {open, idleTimeoutS}, or null when there is none; rejects with an ApiError when
// the host cannot be asked.
export async function resumeSession({ fetchFn = globalThis.fetch, timeoutMs = 15000 } = {}) {
  const { res, json } = await post(SESSION_URL, {}, { fetchFn, timeoutMs });
  if (json && json.success === false && json.error && json.error.code === NO_SESSION) {
    token = '';
    return null;
  }
  return takeSession(json, res.status);
}

// Logs in. Resolves to {open, idleTimeoutS}; rejects with an ApiError.
export async function logIn(username, password, { fetchFn = globalThis.fetch, timeoutMs = 15000 } = {}) {
  const { res, json } = await post(LOGIN_URL, { username, password }, { fetchFn, timeoutMs });
  if (json && json.success === false && json.error && Number.isInteger(json.error.code)) {
    const { code, detail } = json.error;
    if (code === LOGIN_FAILED) throw loginError('wrong', { code });
    if (code === THROTTLED) {
      const retryAfter = Number.parseInt(res.headers.get('Retry-After'), 10);
      throw loginError('throttled', { code, retryAfter: retryAfter > 0 ? retryAfter : 60 });
    }
    if (code === BUSY) throw loginError('busy', { code });
    throw loginError('refused', { code, detail: detail ?? null, status: res.status });
  }
  return takeSession(json, res.status);
}

// Ends the session; the token is forgotten whatever the host answers.
export async function logOut({ fetchFn = globalThis.fetch, timeoutMs = 15000 } = {}) {
  const headers = sessionHeaders();
  token = '';
  try {
    await post(LOGOUT_URL, {}, { fetchFn, timeoutMs, headers });
  } catch {
    // The session ends by its timeout.
  }
}

// The login error in words; `secondsLeft` replaces the wait of a throttled login as
// it counts down.
export function loginMessage(err, secondsLeft = err && err.retryAfter) {
  if (!(err instanceof ApiError)) return `Something went wrong in the page: ${err && err.message}`;
  switch (err.kind) {
    case 'wrong':
      return 'The user name or the password is wrong.';
    case 'throttled': {
      const s = Math.max(1, secondsLeft);
      return `Too many failed logins. Try again in ${s} second${s === 1 ? '' : 's'}.`;
    }
    case 'busy':
      return 'The appliance is busy with other logins. Try again in a moment.';
    default: {
      const transport = transportMessage(err);
      if (transport) return transport;
      const detail = typeof err.detail === 'string' && err.detail ? `: ${err.detail}` : '';
      return `The appliance refused the login (error ${err.code}${detail}).`;
    }
  }
}
