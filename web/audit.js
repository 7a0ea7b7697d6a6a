// SPDX-License-Identifier: Apache-2.0
// The audit view: the newest records of the appliance's audit trail (logins, logouts,
// password changes, calls that changed something), read by the logged-in admin, and
// the count of failed logins since the last one, shown after a login.

const CODES = { 0: 'done', 4022: 'wrong password', 4023: 'throttled', 4025: 'password refused' };

function describe(r) {
  const who = r.user ? r.user : 'an unknown user';
  const what = r.api === 'webapi' ? r.method : `${r.method} (${r.api})`;
  const result = CODES[r.code] ?? `error ${r.code}`;
  return `${r.time.replace('T', ' ').replace(/\.\d+Z$/, ' UTC')}: ${what} by ${who} from ${r.addr}: ${result}`;
}

// The records' lines for the list, newest first.
export function auditItems(records) {
  return [...records].reverse().map((r) => {
    const li = document.createElement('li');
    li.textContent = describe(r);
    return li;
  });
}

// The words for `n` failed logins since the last one; empty for none.
export function failedLoginsNotice(n) {
  if (!Number.isInteger(n) || n <= 0) return '';
  return `${n} failed login${n === 1 ? '' : 's'} since your last login.`;
}

// Fills `section` (#audit) with the newest records when its button is pressed.
export function initAuditView(section, { fetchFn = globalThis.fetch, limit = 20 } = {}) {
  const list = section.querySelector('ol');
  const note = section.querySelector('.hint');
  section.querySelector('button').addEventListener('click', async () => {
    note.textContent = 'Reading…';
    try {
      const res = await fetchFn(`/webapi/audit?limit=${limit}`, { credentials: 'same-origin', cache: 'no-store' });
      const json = await res.json();
      if (!json || json.success !== true) throw new Error(json?.error?.detail ?? `HTTP ${res.status}`);
      list.replaceChildren(...auditItems(json.data.records));
      note.textContent = json.data.records.length ? '' : 'No records yet.';
    } catch (e) {
      note.textContent = `The audit trail could not be read: ${e.message}`;
    }
  });
}
