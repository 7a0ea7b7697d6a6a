// SPDX-License-Identifier: Apache-2.0
// The page's login view and logout, around the MAC clone view: the page starts at
// the login unless the browser has a live session; when the session ends the login
// view returns and the MAC clone form keeps what was typed into it.
import {
  logIn, logOut, loginMessage, onActivity, onSessionEnded, resumeSession,
} from './session.js';
import { failedLoginsNotice } from './audit.js';

const $ = (id) => document.getElementById(id);
const form = $('login-form');
const userInput = $('username');
const passInput = $('password');
const button = $('login');
const status = $('login-status');
const appView = $('app-view');
const logoutButton = $('logout');

let busy = false;
let countdown = null;
let idleTimer = null;
let idleMs = 0;
let focusBack = null; // where the keyboard was in the MAC clone view
let lastInput = Date.now(); // the user's last key or pointer press

for (const type of ['keydown', 'pointerdown']) {
  document.addEventListener(type, () => { lastInput = Date.now(); }, { capture: true, passive: true });
}

// Whether the page may call the host by itself now (a refresh every `intervalMs`):
// only in the MAC clone view, and while the user has used the page within the
// session's idle timeout, so that an unattended page does not keep its session alive.
export function mayRefresh(intervalMs) {
  if (appView.hidden) return false;
  return !idleMs || Date.now() - lastInput < idleMs - intervalMs;
}

const ENDED = 'Your session has ended. Log in again to go on; what you entered on the page is kept.';

function setStatus(kind, text) {
  status.className = `msg ${kind}`;
  status.textContent = text;
}

function stopCountdown() {
  if (countdown) clearInterval(countdown);
  countdown = null;
  button.disabled = false;
  status.setAttribute('aria-live', 'polite');
}

// A throttled login: the wait counts down in the message and the login button is
// disabled until it ends (the host would refuse the login meanwhile). Screen readers
// hear the first message and the end, not every second.
function showThrottled(err) {
  stopCountdown();
  button.disabled = true;
  const until = Date.now() + err.retryAfter * 1000;
  const tick = () => {
    const left = Math.ceil((until - Date.now()) / 1000);
    if (left <= 0) {
      stopCountdown();
      status.setAttribute('aria-live', 'polite');
      setStatus('', 'You can try again now.');
      return;
    }
    setStatus('error', loginMessage(err, left));
    status.setAttribute('aria-live', 'off');
  };
  setStatus('error', loginMessage(err));
  countdown = setInterval(tick, 1000);
}

function showLogin(kind = '', message = '') {
  const already = !form.hidden;
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = null;
  if (!appView.hidden && appView.contains(document.activeElement)) focusBack = document.activeElement;
  appView.hidden = true;
  logoutButton.hidden = true;
  form.hidden = false;
  if (already) return; // what the login view says now stays (a call that ends later)
  setStatus(kind, message);
  (userInput.value ? passInput : userInput).focus();
}

function showApp(session) {
  form.hidden = true;
  appView.hidden = false;
  logoutButton.hidden = session.open;
  idleMs = session.open ? 0 : session.idleTimeoutS * 1000;
  watchIdle();
  if (focusBack) focusBack.focus();
  focusBack = null;
}

// Once the session's idle timeout has passed without a call, asks the host whether it
// lives on; when it has ended the login view comes back by itself.
function watchIdle() {
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = null;
  if (!idleMs || appView.hidden) return;
  idleTimer = setTimeout(async () => {
    idleTimer = null;
    let session;
    try {
      session = await resumeSession();
    } catch {
      watchIdle(); // the host cannot be asked now: later
      return;
    }
    if (session) watchIdle();
    else showLogin('error', ENDED);
  }, idleMs + 500);
}

// After a login: how many failed logins came since the last one, if any.
function showLoginNotice(session) {
  const notice = $('login-notice');
  const text = failedLoginsNotice(session.failedLogins);
  notice.className = text ? 'msg error' : 'msg';
  notice.textContent = text;
}

// `start` runs once, after the first login (or at once where the host needs none);
// `reload` after a login that follows a logout.
export async function initAccess({ start, reload }) {
  let started = false;
  let reloadNext = false;
  const loggedIn = async (session) => {
    showApp(session);
    if (!started) {
      started = true;
      await start();
    } else if (reloadNext) {
      reloadNext = false;
      await reload();
    }
  };

  onSessionEnded(() => showLogin('error', ENDED));
  onActivity(watchIdle);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy || countdown) return;
    const username = userInput.value.trim();
    if (!username || !passInput.value) {
      setStatus('error', 'Enter the user name and the password.');
      (username ? passInput : userInput).focus();
      return;
    }
    stopCountdown();
    busy = true;
    button.setAttribute('aria-disabled', 'true');
    form.setAttribute('aria-busy', 'true');
    setStatus('busy', 'Logging in…');
    let session;
    try {
      session = await logIn(username, passInput.value);
    } catch (e) {
      if (e.kind === 'throttled') showThrottled(e);
      else setStatus('error', loginMessage(e));
      passInput.select();
      passInput.focus();
      return;
    } finally {
      busy = false;
      button.setAttribute('aria-disabled', 'false');
      form.setAttribute('aria-busy', 'false');
    }
    passInput.value = '';
    setStatus('', '');
    showLoginNotice(session);
    await loggedIn(session);
  });

  logoutButton.addEventListener('click', async () => {
    await logOut();
    reloadNext = true;
    showLogin('ok', 'You have logged out.');
  });

  let session;
  try {
    session = await resumeSession();
  } catch (e) {
    showLogin('error', loginMessage(e));
    return;
  }
  if (session) await loggedIn(session);
  else showLogin();
}
