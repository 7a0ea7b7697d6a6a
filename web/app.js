// SPDX-License-Identifier: Apache-2.0
// The MAC clone page: reads the interface list, shows an interface's setting, applies
// a new one and follows the switch; the status panels and the log view (status.js)
// show what the appliance does.
import {
  API, ApiError, callApi, errorMessage, formatMac, MAC_EXAMPLE, parseMac, sameSetting, waitForSetting,
} from './macclone.js';
import { initAccess, mayRefresh } from './login.js';
import { initAuditView } from './audit.js';
import { DevicePicker } from './ipv6.js';
import {
  asksProvider, formatDuration, hasLease, refusalReason,
} from './netstatus.js';
import {
  linesSince, listInterfaces, logCursor, LogView, NO_INTERFACE, showCallLines, StatusPanels,
} from './status.js';

const POLL_INTERVAL_MS = 1000;
const POLL_TIMEOUT_MS = 30000;
const POLL_CALL_TIMEOUT_MS = 5000;
const LEASE_TIMEOUT_MS = 20000;
const WATCH_TIMEOUT_MS = 3700000; // the appliance's longest watch, and its lease
const AUTO_REFRESH_MS = 15000;

const $ = (id) => document.getElementById(id);
const form = $('clone-form');
const select = $('ifname');
const enabledBox = $('enabled');
const macInput = $('mac');
const macError = $('mac-error');
const status = $('status');
const buttons = [$('apply'), $('refresh'), $('use-mine'), $('pick-device')];

const panels = new StatusPanels($('netstatus'), $('netstatus-updated'));
const logView = new LogView($('log'));
const progress = $('progress');
const reason = $('reason');

let interfaces = [];
let current = null; // last setting read for the selected interface
let readSeq = 0; // makes answers for an interface no longer selected go unused

let hintShown = false; // the status shows the "Press Apply" hint of Use my computer's MAC

function setStatus(kind, text) {
  status.className = `msg ${kind}`;
  status.textContent = text;
  hintShown = false;
  reason.hidden = true;
}

// What the appliance does now, after any change: the panels and the log.
function refreshViews() {
  panels.refresh();
  logView.refresh();
  picker.refresh();
}

// A bar that fills over `ms` while the appliance is busy with a bounded step.
let progressTimer = null;
function showProgress(ms) {
  const start = Date.now();
  progress.max = ms;
  progress.value = 0;
  progress.hidden = false;
  clearInterval(progressTimer);
  progressTimer = setInterval(() => { progress.value = Math.min(ms, Date.now() - start); }, 100);
}
function hideProgress() {
  clearInterval(progressTimer);
  progressTimer = null;
  progress.hidden = true;
}

// Shows the log lines of a refused call under its message, its reason first.
function showReason(lines, why) {
  showCallLines(reason, lines, why ? why.line : null);
}

// Counts the operations under way. The buttons stay focusable meanwhile (a disabled
// button would drop the keyboard focus) but do nothing: aria-disabled tells so.
let busyCount = 0;
function setBusy(on) {
  busyCount += on ? 1 : -1;
  const busy = busyCount > 0;
  form.setAttribute('aria-busy', String(busy));
  for (const b of buttons) b.setAttribute('aria-disabled', String(busy));
}
const isBusy = () => busyCount > 0;

function selected() {
  return interfaces[select.selectedIndex];
}

function showFieldError(text) {
  macError.textContent = text;
  if (text) macInput.setAttribute('aria-invalid', 'true');
  else macInput.removeAttribute('aria-invalid');
}

function syncMacField() {
  macInput.disabled = !enabledBox.checked;
  macInput.placeholder = enabledBox.checked ? `for example ${MAC_EXAMPLE}` : '';
  macInput.closest('.field').classList.toggle('off', !enabledBox.checked);
  if (!enabledBox.checked) showFieldError('');
}

function showState(state) {
  current = state;
  if (!state) {
    $('state-enabled').textContent = 'Unknown';
    $('state-mac').textContent = 'Unknown';
    return;
  }
  $('state-enabled').textContent = state.enabled ? 'On' : 'Off (the factory MAC address is in use)';
  $('state-mac').textContent = state.enabled ? formatMac(state.mac) : '—';
}

// Puts the setting read into the form, ready to be changed.
function fillForm(state) {
  enabledBox.checked = state.enabled;
  macInput.value = state.enabled ? formatMac(state.mac) : '';
  showFieldError('');
  syncMacField();
}

function isState(data) {
  return data && typeof data.enabled === 'boolean' && typeof data.mac === 'string';
}

async function readState(ifname, timeoutMs) {
  const data = await callApi('get', { ifname }, timeoutMs ? { timeoutMs } : {});
  if (!isState(data)) throw new ApiError('http', { status: 200, method: 'get', api: API });
  return data;
}

async function loadState({ quiet = false } = {}) {
  const entry = selected();
  if (!entry) return;
  const seq = ++readSeq;
  $('state-enabled').textContent = 'Reading…';
  $('state-mac').textContent = '';
  if (!quiet) setStatus('busy', `Reading the setting of ${entry.name}…`);
  setBusy(true);
  try {
    const state = await readState(entry.ifname);
    if (seq !== readSeq) return;
    showState(state);
    fillForm(state);
    if (!quiet) setStatus('', '');
  } catch (e) {
    if (seq !== readSeq) return;
    showState(null);
    setStatus('error', errorMessage(e));
  } finally {
    setBusy(false);
  }
}

async function useMyMac() {
  if (isBusy()) return;
  setBusy(true);
  setStatus('busy', "Asking the appliance for your computer's MAC address…");
  try {
    const data = await callApi('getRemoteMACAddress');
    if (!data || typeof data.mac !== 'string') throw new ApiError('http', { status: 200, method: 'getRemoteMACAddress', api: API });
    enabledBox.checked = true;
    syncMacField();
    macInput.value = formatMac(data.mac);
    const parsed = parseMac(data.mac);
    showFieldError(parsed.ok ? '' : parsed.message);
    setStatus('ok', `Your computer's MAC address is ${formatMac(data.mac)}. Press Apply to clone it.`);
    hintShown = true;
  } catch (e) {
    setStatus('error', errorMessage(e));
  } finally {
    setBusy(false);
  }
}

// A device picked from the LAN's neighbours: its MAC into the field, as for mine.
const picker = new DevicePicker($('pick-device'), (mac) => {
  if (isBusy()) return;
  enabledBox.checked = true;
  syncMacField();
  macInput.value = formatMac(mac);
  showFieldError('');
  setStatus('ok', `The device's MAC address is ${formatMac(mac)}. Press Apply to clone it.`);
  hintShown = true;
});

function describe(want) {
  return want.enabled ? `the cloned MAC address ${formatMac(want.mac)}` : 'its factory MAC address';
}

// A switch that the appliance watches, told apart from the one before it.
const switchKey = (sw) => (sw ? `${sw.started}/${sw.to}` : '');

// After a DHCP interface switched: the appliance watches for a lease on the new MAC
// and goes back to the previous one when none comes in time. Without a watch (it is
// off), the page waits for a lease itself, up to LEASE_TIMEOUT_MS.
async function followLease(entry, want, seq, previous) {
  setStatus('busy', `${entry.name} now uses ${describe(want)}. Waiting for an address from the internet provider…`);
  const leaseEnd = Date.now() + LEASE_TIMEOUT_MS;
  const watched = (x) => x.last_switch && switchKey(x.last_switch) !== previous;
  const st = await panels.waitFor(entry.ifname, (x) => {
    if (watched(x)) return x.last_switch.result !== 'watching';
    return hasLease(x) || Date.now() > leaseEnd;
  }, {
    intervalMs: POLL_INTERVAL_MS,
    timeoutMs: WATCH_TIMEOUT_MS,
    seen: (x) => {
      if (seq !== readSeq || !watched(x) || x.last_switch.result !== 'watching') return;
      const left = Math.max(0, x.last_switch.deadline - x.time);
      setStatus('busy', `${entry.name} now uses ${describe(want)}. Waiting for the provider's lease ` +
        `(${formatDuration(left)}); without one the appliance goes back to ${formatMac(x.last_switch.from)}.`);
    },
  });
  logView.refresh();
  if (seq !== readSeq) return;
  const sw = st && watched(st) ? st.last_switch : null;
  if (sw && sw.result === 'reverted') {
    await loadState({ quiet: true });
    const back = `The provider gave ${formatMac(sw.to)} no address, so the appliance went back to ` +
      `${formatMac(sw.from)} and its previous setting.${sw.reason ? ` Reason from the appliance: ${sw.reason}.` : ''}`;
    // Its client asks again on the previous MAC: the lease it had, when one comes.
    setStatus('error', `${back} Waiting for its address from the provider…`);
    const again = await panels.waitFor(entry.ifname, (x) => x.mac === sw.from && hasLease(x),
      { intervalMs: POLL_INTERVAL_MS, timeoutMs: LEASE_TIMEOUT_MS });
    setStatus('error', again
      ? `${back} It has the address ${again.lease.address} from the provider again.`
      : `${back} The provider has not given it an address yet; the status below shows what it has now.`);
  } else if (st && hasLease(st)) {
    setStatus('ok', `Done: ${entry.name} now uses ${describe(want)} and has the address ` +
      `${st.lease.address} from the provider.`);
  } else {
    setStatus('error', `${entry.name} now uses ${describe(want)}, but the provider has not ` +
      'given it an address yet. The status below shows what it has now.');
  }
}

async function followSwitch(entry, want, previous) {
  setStatus('busy', `Switching ${entry.name} to ${describe(want)}. ` +
    'The connection may drop for a moment; this page waits for the appliance to confirm.');
  const seq = ++readSeq;
  const result = await waitForSetting(
    () => readState(entry.ifname, POLL_CALL_TIMEOUT_MS), want,
    { intervalMs: POLL_INTERVAL_MS, timeoutMs: POLL_TIMEOUT_MS });
  if (seq !== readSeq) return;
  if (result.state) {
    showState(result.state);
    fillForm(result.state);
  }
  if (result.done && panels.status(entry.ifname)?.proto === 'dhcp') {
    await followLease(entry, want, seq, previous);
    return;
  }
  refreshViews();
  if (result.done) {
    setStatus('ok', `Done: ${entry.name} now uses ${describe(want)}.`);
    return;
  }
  const seconds = POLL_TIMEOUT_MS / 1000;
  const last = result.error
    ? ` The appliance could not be asked at the end: ${errorMessage(result.error)}`
    : ' The setting shown is the one the appliance reports now.';
  setStatus('error', `The new setting did not appear within ${seconds} seconds: the switch ` +
    `failed or is still under way.${last} Reload the setting in a moment to check.`);
}

// After a refused set: says whether the stored setting stayed as it was, and why it
// was refused (the log lines that the call produced, read after `cursor`).
async function afterFailure(entry, before, message, cursor) {
  // One message when all is known: the failure, its reason, the setting now.
  setStatus('busy', 'That did not work. Reading why from the appliance\'s log, and its setting now…');
  const lines = await linesSince(cursor);
  const why = refusalReason(lines);
  if (why) message = `${message} Reason from the appliance's log: ${why.text}.${why.hint ? ` ${why.hint}` : ''}`;
  let state;
  try {
    state = await readState(entry.ifname);
  } catch {
    setStatus('error', `${message} Whether anything changed is not known: the setting could not be read again.`);
    showState(null);
    showReason(lines, why);
    return;
  }
  showState(state);
  if (before && sameSetting(state, before)) {
    setStatus('error', `${message} The saved setting of ${entry.name} is unchanged.`);
  } else {
    setStatus('error', `${message} The setting shown is the one the appliance reports now.`);
  }
  showReason(lines, why);
}

async function apply(event) {
  event.preventDefault();
  const entry = selected();
  if (!entry || isBusy()) return;
  const want = { enabled: enabledBox.checked, mac: '' };
  const params = { ifname: entry.ifname, enabled: want.enabled };
  if (want.enabled) {
    const parsed = parseMac(macInput.value);
    if (!parsed.ok) {
      showFieldError(parsed.message);
      setStatus('error', 'Nothing was sent: the MAC address needs correcting.');
      macInput.focus();
      return;
    }
    showFieldError('');
    want.mac = parsed.mac;
    params.mac = parsed.mac;
  }
  const before = current;
  setBusy(true);
  select.disabled = true; // the switch being followed is this interface's
  setStatus('busy', `Applying the new setting to ${entry.name}…`);
  try {
    const cursor = await logCursor();
    const st = panels.status(entry.ifname);
    const previous = switchKey(st && st.last_switch);
    const changes = !before || !sameSetting(before, want);
    if (changes && asksProvider(st)) {
      // The module asks the provider first, and answers only then.
      const factory = st.factory_mac ? ` ${formatMac(st.factory_mac)}` : '';
      const target = want.enabled ? formatMac(want.mac) : `the factory MAC address${factory}`;
      const seconds = Math.ceil(st.probe_timeout_ms / 1000);
      const server = st.role === 'WAN' ? 'the internet provider' : 'the DHCP server';
      setStatus('busy', `Asking ${server} whether it would serve ${target} on ${entry.name}. ` +
        `This takes up to ${seconds} second${seconds === 1 ? '' : 's'}; nothing changes until it answers.`);
      showProgress(st.probe_timeout_ms);
    }
    let data;
    try {
      data = await callApi('set', params);
    } catch (e) {
      hideProgress();
      // The host refuses these before any module runs.
      const refused = e instanceof ApiError && e.kind === 'api' &&
        ((e.code >= 4000 && e.code <= 4009) || e.code === 4020 || e.code === 4021);
      if (refused) setStatus('error', `${errorMessage(e)} Nothing was changed.`);
      else await afterFailure(entry, before, errorMessage(e), cursor);
      refreshViews();
      return;
    }
    hideProgress();
    if (data === null) {
      setStatus('ok', `Nothing to change: ${entry.name} already uses ${describe(want)}.`);
      await loadState({ quiet: true });
      refreshViews();
    } else if (data && data.redirect === true) {
      await followSwitch(entry, want, previous);
    } else {
      await loadState({ quiet: true });
      setStatus('ok', 'The appliance accepted the new setting.');
      refreshViews();
    }
  } finally {
    hideProgress();
    select.disabled = false;
    setBusy(false);
  }
}

async function startClone() {
  setBusy(true);
  try {
    interfaces = await listInterfaces();
  } catch (e) {
    // A fresh install: what to configure, as a step to take rather than a failure.
    setStatus(e.message === NO_INTERFACE ? 'info' : 'error', e.message);
    showState(null);
    panels.note.textContent = 'No interface to show.';
    logView.refresh();
    return; // stays busy: there is nothing to act on
  }
  panels.setInterfaces(interfaces);
  for (const entry of interfaces) {
    const opt = document.createElement('option');
    opt.value = entry.ifname;
    opt.textContent = entry.name;
    select.append(opt);
  }
  select.disabled = false;
  setBusy(false);
  select.addEventListener('change', () => loadState());
  $('refresh').addEventListener('click', () => { if (!isBusy()) loadState(); });
  $('use-mine').addEventListener('click', useMyMac);
  picker.refresh();
  enabledBox.addEventListener('change', () => {
    syncMacField();
    if (hintShown && !enabledBox.checked) setStatus('', '');
  });
  $('netstatus-refresh').addEventListener('click', () => panels.refresh());
  $('log-refresh').addEventListener('click', () => logView.refresh());
  macInput.addEventListener('input', () => showFieldError(''));
  // On leaving the field: what is wrong, or the address as the page sends it (six
  // lower-case pairs with colons shown), before anything is sent.
  macInput.addEventListener('change', () => {
    if (!enabledBox.checked || macInput.value.trim() === '') return;
    const parsed = parseMac(macInput.value);
    if (parsed.ok) macInput.value = formatMac(parsed.mac);
    showFieldError(parsed.ok ? '' : parsed.message);
  });
  form.addEventListener('submit', apply);
  refreshViews();
  // The panels and the log follow the appliance while the page is in view and in use.
  setInterval(() => {
    if (!document.hidden && !isBusy() && mayRefresh(AUTO_REFRESH_MS)) refreshViews();
  }, AUTO_REFRESH_MS);
  await loadState();
}

initAuditView($('audit'));
initAccess({ start: startClone, reload: () => loadState() });
