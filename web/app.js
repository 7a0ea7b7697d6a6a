// The MAC clone page: reads the interface list, shows an interface's setting, applies
// a new one and follows the switch.
import {
  ApiError, callApi, errorMessage, formatMac, parseMac, sameSetting, waitForSetting,
} from './macclone.js';
import { initAccess } from './login.js';

const POLL_INTERVAL_MS = 1000;
const POLL_TIMEOUT_MS = 30000;
const POLL_CALL_TIMEOUT_MS = 5000;

const $ = (id) => document.getElementById(id);
const form = $('clone-form');
const select = $('ifname');
const enabledBox = $('enabled');
const macInput = $('mac');
const macError = $('mac-error');
const status = $('status');
const buttons = [$('apply'), $('refresh'), $('use-mine')];

let interfaces = [];
let current = null; // last setting read for the selected interface
let readSeq = 0; // makes answers for an interface no longer selected go unused

function setStatus(kind, text) {
  status.className = `msg ${kind}`;
  status.textContent = text;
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
  if (!isState(data)) throw new ApiError('http', { status: 200, method: 'get' });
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
    if (!data || typeof data.mac !== 'string') throw new ApiError('http', { status: 200, method: 'getRemoteMACAddress' });
    enabledBox.checked = true;
    syncMacField();
    macInput.value = formatMac(data.mac);
    const parsed = parseMac(data.mac);
    showFieldError(parsed.ok ? '' : parsed.message);
    setStatus('ok', `Your computer's MAC address is ${formatMac(data.mac)}. Press Apply to clone it.`);
  } catch (e) {
    setStatus('error', errorMessage(e));
  } finally {
    setBusy(false);
  }
}

function describe(want) {
  return want.enabled ? `the cloned MAC address ${formatMac(want.mac)}` : 'its factory MAC address';
}

async function followSwitch(entry, want) {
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

// After a refused set: says whether the stored setting stayed as it was.
async function afterFailure(entry, before, message) {
  setStatus('error', message);
  let state;
  try {
    state = await readState(entry.ifname);
  } catch {
    setStatus('error', `${message} Whether anything changed is not known: the setting could not be read again.`);
    showState(null);
    return;
  }
  showState(state);
  if (before && sameSetting(state, before)) {
    setStatus('error', `${message} The saved setting of ${entry.name} is unchanged.`);
  } else {
    setStatus('error', `${message} The setting shown is the one the appliance reports now.`);
  }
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
    let data;
    try {
      data = await callApi('set', params);
    } catch (e) {
      // The host refuses these before any module runs.
      const refused = e instanceof ApiError && e.kind === 'api' &&
        ((e.code >= 4000 && e.code <= 4009) || e.code === 4020 || e.code === 4021);
      if (refused) setStatus('error', `${errorMessage(e)} Nothing was changed.`);
      else await afterFailure(entry, before, errorMessage(e));
      return;
    }
    if (data === null) {
      setStatus('ok', `Nothing to change: ${entry.name} already uses ${describe(want)}.`);
      await loadState({ quiet: true });
    } else if (data && data.redirect === true) {
      await followSwitch(entry, want);
    } else {
      await loadState({ quiet: true });
      setStatus('ok', 'The appliance accepted the new setting.');
    }
  } finally {
    select.disabled = false;
    setBusy(false);
  }
}

// The list of interfaces lives in interfaces.json beside the page: the appliance's
// integrator edits it.
async function loadInterfaces() {
  let list;
  try {
    const res = await fetch('interfaces.json', { cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP status ${res.status}`);
    list = await res.json();
  } catch (e) {
    throw new Error(`The list of interfaces (interfaces.json) could not be read: ${e.message}.`);
  }
  const valid = Array.isArray(list) ? list.filter((x) => x && typeof x.ifname === 'string' && x.ifname) : [];
  if (valid.length === 0) throw new Error('The list of interfaces (interfaces.json) names no interface.');
  return valid.map((x) => ({
    ifname: x.ifname,
    name: typeof x.label === 'string' && x.label ? `${x.label} (${x.ifname})` : x.ifname,
  }));
}

async function startClone() {
  setBusy(true);
  try {
    interfaces = await loadInterfaces();
  } catch (e) {
    setStatus('error', e.message);
    showState(null);
    return; // stays busy: there is nothing to act on
  }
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
  enabledBox.addEventListener('change', syncMacField);
  macInput.addEventListener('input', () => showFieldError(''));
  form.addEventListener('submit', apply);
  await loadState();
}

initAccess({ start: startClone, reload: () => loadState() });
