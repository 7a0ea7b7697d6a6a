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

// Error of a login. kind: 'wrong' (user or password), 'throttled' (retryAfter: the
// seconds to wait), 'busy', 'unreachable', 'timeout', 'http' (an answer that is not
// the envelope), 'refused' (another host error: code, detail).
export class LoginError extends Error {
  constructor(kind, { retryAfter = 0, code = null, detail = null, status = null } = {}) {
    super(`login: ${kind}`);
    this.name = 'LoginError';
    this.kind = kind;
    this.retryAfter = retryAfter;
    this.code = code;
    this.detail = detail;
    this.status = status;
  }
}

// A request that got no JSON answer. kind: 'timeout', 'unreachable' (no answer) or
// 'http' (an answer that is not JSON, with its status).
export class TransportError extends Error {
  constructor(kind, status = null) {
    super(`transport: ${kind}`);
    this.kind = kind;
    this.status = status;
  }
}

// Posts `body` as JSON within `timeoutMs`: every request of the page goes through here.
// Resolves to {res, json}; rejects with a TransportError.
export async function postJson(url, body, { fetchFn, timeoutMs, headers = {} }) {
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
    throw new TransportError(abort.signal.aborted ? 'timeout' : 'unreachable');
  } finally {
    clearTimeout(timer);
  }
  try {
    return { res, json: await res.json() };
  } catch {
    throw new TransportError('http', res.status);
  }
}

async function post(url, body, options) {
  try {
    return await postJson(url, body, options);
  } catch (e) {
    if (!(e instanceof TransportError)) throw e;
    throw new LoginError(e.kind, { status: e.status });
  }
}

function takeSession(json, status) {
  const data = json && json.success === true ? json.data : null;
  if (!data || typeof data.csrf_token !== 'string') throw new LoginError('http', { status });
  token = data.csrf_token;
  open = token === '';
  const session = { open, idleTimeoutS: data.idle_timeout_s };
  // A login's answer tells the failed logins since the last one (a host with an audit file).
  if (Number.isInteger(data.failed_logins)) session.failedLogins = data.failed_logins;
  return session;
}

// Picks up the session that this browser has (a reloaded page). Resolves to
// {open, idleTimeoutS}, or null when there is none; rejects with a LoginError when
// the host cannot be asked.
export async function resumeSession({ fetchFn = globalThis.fetch, timeoutMs = 15000 } = {}) {
  const { res, json } = await post(SESSION_URL, {}, { fetchFn, timeoutMs });
  if (json && json.success === false && json.error && json.error.code === NO_SESSION) {
    token = '';
    return null;
  }
  return takeSession(json, res.status);
}

// Logs in. Resolves to {open, idleTimeoutS}; rejects with a LoginError.
export async function logIn(username, password, { fetchFn = globalThis.fetch, timeoutMs = 15000 } = {}) {
  const { res, json } = await post(LOGIN_URL, { username, password }, { fetchFn, timeoutMs });
  if (json && json.success === false && json.error && Number.isInteger(json.error.code)) {
    const { code, detail } = json.error;
    if (code === LOGIN_FAILED) throw new LoginError('wrong', { code });
    if (code === THROTTLED) {
      const retryAfter = Number.parseInt(res.headers.get('Retry-After'), 10);
      throw new LoginError('throttled', { code, retryAfter: retryAfter > 0 ? retryAfter : 60 });
    }
    if (code === BUSY) throw new LoginError('busy', { code });
    throw new LoginError('refused', { code, detail: detail ?? null, status: res.status });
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
  if (!(err instanceof LoginError)) return `Something went wrong in the page: ${err && err.message}`;
  switch (err.kind) {
    case 'wrong':
      return 'The user name or the password is wrong.';
    case 'throttled': {
      const s = Math.max(1, secondsLeft);
      return `Too many failed logins. Try again in ${s} second${s === 1 ? '' : 's'}.`;
    }
    case 'busy':
      return 'The appliance is busy with other logins. Try again in a moment.';
    case 'unreachable':
      return 'The appliance cannot be reached. Check the connection to it and try again.';
    case 'timeout':
      return 'The appliance did not answer in time. Try again.';
    case 'http':
      return `The appliance answered with HTTP status ${err.status} and no usable reply.`;
    default: {
      const detail = typeof err.detail === 'string' && err.detail ? `: ${err.detail}` : '';
      return `The appliance refused the login (error ${err.code}${detail}).`;
    }
  }
}
