// SPDX-License-Identifier: Apache-2.0
// The status panels (one per interface) and the log view of the admin page, on the
// status API. Every call goes through the page's one request helper, callApi.
import { ApiError, callApi, errorMessage, formatMac, STATUS_API } from './macclone.js';
import {
  cloneText, ipv4Text, isAuditLine, leaseText, linkText, macNote, parseLogLine, switchText,
} from './netstatus.js';
import { ipv6Lines } from './ipv6.js';

const callStatus = (method, params = {}, options = {}) => callApi(method, params, { ...options, api: STATUS_API });

const LOG_LINES = 200; // read at first, and kept in the view
const CALL_LOG_LINES = 50; // the lines of one call, for its reason

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

// The appliance's interfaces, from `list`: [{ifname, role, proto, name}].
export async function listInterfaces() {
  let data;
  try {
    data = await callStatus('list');
  } catch (e) {
    throw new Error(`The list of interfaces could not be read: ${errorMessage(e)}`);
  }
  const list = data && Array.isArray(data.interfaces) ? data.interfaces : null;
  if (!list) throw new Error('The list of interfaces could not be read: the appliance gave no list.');
  const valid = list.filter((x) => x && typeof x.ifname === 'string' && x.ifname);
  if (valid.length === 0) throw new Error('The appliance reports no interface.');
  return valid.map((x) => ({
    ifname: x.ifname,
    role: x.role,
    proto: x.proto,
    name: typeof x.role === 'string' && x.role ? `${x.role} (${x.ifname})` : x.ifname,
  }));
}

const FIELDS = [
  ['link', 'Link'],
  ['mac', 'MAC address in use'],
  ['clone', 'Stored clone setting'],
  ['factory', 'Factory MAC address'],
  ['ipv4', 'IPv4 address'],
  ['lease', 'DHCP lease'],
  ['ipv6', 'IPv6'],
  ['switch', 'Last MAC switch'],
];

// One card per interface; refresh() reads them all again.
export class StatusPanels {
  constructor(container, updated) {
    this.container = container;
    this.list = container.querySelector('.ifaces');
    this.note = container.querySelector('.panel-note');
    this.updated = updated;
    this.cards = new Map();
    this.states = new Map();
    this.seq = 0;
  }

  setInterfaces(interfaces) {
    this.list.replaceChildren();
    this.cards.clear();
    for (const entry of interfaces) {
      const id = `iface-${entry.ifname}`;
      const badge = el('span', { class: 'badge' }, '…');
      const title = el('h3', { id: `${id}-title` }, entry.name, ' ', badge);
      const dl = el('dl');
      const fields = {};
      for (const [key, label] of FIELDS) {
        fields[key] = el('dd', { 'data-field': key }, '…');
        dl.append(el('dt', {}, label), fields[key]);
      }
      const card = el('article', { class: 'iface', id, 'aria-labelledby': `${id}-title` }, title, dl);
      this.list.append(card);
      this.cards.set(entry.ifname, { card, badge, fields });
    }
  }

  // The last status read of an interface, or undefined.
  status(ifname) {
    return this.states.get(ifname);
  }

  async refresh() {
    const seq = ++this.seq;
    this.container.setAttribute('aria-busy', 'true');
    const names = [...this.cards.keys()];
    const results = await Promise.allSettled(names.map((n) => callStatus('get', { ifname: n })));
    if (seq !== this.seq) return;
    const failed = [];
    results.forEach((r, i) => {
      if (r.status === 'fulfilled' && r.value && typeof r.value === 'object') {
        this.states.set(names[i], r.value);
        this.show(names[i], r.value);
      } else {
        this.states.delete(names[i]);
        this.show(names[i], null);
        failed.push(r.status === 'rejected' ? r.reason : new ApiError('http', { status: 200, method: 'get', api: STATUS_API }));
      }
    });
    this.note.textContent = failed.length ? errorMessage(failed[0]) : '';
    this.note.className = failed.length ? 'panel-note error' : 'panel-note';
    this.container.setAttribute('aria-busy', 'false');
    this.updated.textContent = `Read at ${new Date().toLocaleTimeString('en-GB', { hourCycle: 'h23' })}`;
  }

  // Reads one interface every intervalMs until `done(status)` holds or timeoutMs pass,
  // showing each answer (and handing it to `seen`): the status that held, or null.
  async waitFor(ifname, done, { intervalMs = 1000, timeoutMs = 20000, seen = () => {} } = {}) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      try {
        const st = await callStatus('get', { ifname }, { timeoutMs: Math.max(1000, intervalMs * 5) });
        if (st && typeof st === 'object') {
          this.states.set(ifname, st);
          this.show(ifname, st);
          seen(st);
          if (done(st)) {
            this.refresh();
            return st;
          }
        }
      } catch { /* not yet: the link may be switching */ }
      if (Date.now() + intervalMs > end) {
        await this.refresh();
        return null;
      }
      await new Promise((r) => setTimeout(r, intervalMs));
    }
  }

  show(ifname, st) {
    const c = this.cards.get(ifname);
    if (!c) return;
    const f = c.fields;
    if (!st) {
      for (const dd of Object.values(f)) dd.textContent = 'Unknown';
      c.badge.textContent = 'Unknown';
      c.badge.className = 'badge';
      return;
    }
    const up = st.link && st.link.up && st.link.carrier;
    c.badge.textContent = up ? 'Connected' : st.link && st.link.up ? 'No carrier' : 'Down';
    c.badge.className = `badge ${up ? 'ok' : 'warn'}`;
    f.link.textContent = linkText(st.link);
    f.mac.replaceChildren(el('span', { class: 'mono' }, formatMac(st.mac)), ' ',
      el('span', { class: 'note' }, `(${macNote(st)})`));
    f.clone.textContent = cloneText(st.clone);
    f.factory.textContent = st.factory_mac ? formatMac(st.factory_mac) : 'Unknown';
    f.factory.className = st.factory_mac ? 'mono' : '';
    f.ipv4.textContent = ipv4Text(st.ipv4);
    const lease = leaseText(st);
    f.lease.textContent = lease.text;
    f.lease.className = lease.kind;
    f.ipv6.replaceChildren(...ipv6Lines(st.ipv6).map((line) => el('div', { class: 'v6' }, line)));
    const sw = switchText(st);
    f.switch.textContent = sw.text;
    f.switch.className = sw.kind;
  }
}

// The position of the log's end now, to read a call's lines after it: null when the
// log cannot be read (the call goes ahead all the same).
export async function logCursor() {
  try {
    const data = await callStatus('log', { limit: 0 });
    return data && typeof data.cursor === 'string' ? data.cursor : null;
  } catch {
    return null;
  }
}

// The host's log lines since `cursor`: the lines a call produced. [] when unknown.
// Lines reach the log a moment after the answer (through syslogd), so it reads again
// until two reads agree, a few times at the most.
export async function linesSince(cursor, { settleMs = 250, reads = 5 } = {}) {
  if (cursor === null) return [];
  const read = async () => {
    try {
      const data = await callStatus('log', { cursor, limit: CALL_LOG_LINES, host_only: true });
      return data && Array.isArray(data.lines) ? data.lines.filter((l) => !isAuditLine(l)) : [];
    } catch {
      return [];
    }
  };
  let lines = await read();
  for (let i = 1; i < reads; i++) {
    await new Promise((r) => setTimeout(r, settleMs));
    const again = await read();
    if (again.length === lines.length && lines.length > 0) break;
    lines = again;
  }
  return lines;
}

// One log line as a list item: time, level, program and text.
export function logItem(line) {
  const p = parseLogLine(line);
  if (!p.time) return el('li', {}, el('span', { class: 'log-text' }, p.text));
  const level = p.level || 'info';
  const tag = p.tag ? [el('span', { class: 'log-tag' }, p.tag), ' '] : [];
  return el('li', { class: `lvl-${level}` },
    el('span', { class: 'log-time' }, p.time), ' ',
    el('span', { class: 'log-level' }, level), ' ',
    ...tag,
    el('span', { class: 'log-text' }, p.text));
}

// The newest lines of the appliance's log; refresh() adds what came since.
export class LogView {
  constructor(section) {
    this.list = section.querySelector('#log-lines');
    this.note = section.querySelector('#log-note');
    this.hostOnly = section.querySelector('#log-host-only');
    this.cursor = null;
    this.busy = false;
    this.again = null; // a refresh asked for while one runs
    this.hostOnly.addEventListener('change', () => this.refresh({ reload: true }));
  }

  async refresh({ reload = false } = {}) {
    if (this.busy) {
      this.again = { reload: reload || (this.again && this.again.reload) };
      return;
    }
    this.busy = true;
    try {
      const params = { limit: LOG_LINES, host_only: this.hostOnly.checked };
      if (!reload && this.cursor !== null) params.cursor = this.cursor;
      let data;
      try {
        data = await callStatus('log', params);
      } catch (e) {
        this.note.textContent = errorMessage(e);
        this.note.className = 'hint error';
        return;
      }
      if (reload || this.cursor === null) this.list.replaceChildren();
      const atEnd = this.list.scrollTop + this.list.clientHeight >= this.list.scrollHeight - 4;
      for (const line of data.lines || []) if (!isAuditLine(line)) this.list.append(logItem(line));
      while (this.list.children.length > LOG_LINES) this.list.firstElementChild.remove();
      this.cursor = typeof data.cursor === 'string' ? data.cursor : null;
      const notes = [];
      if (this.list.children.length === 0) notes.push('No lines yet.');
      if (data.truncated) notes.push(`Older lines are left out: the newest ${LOG_LINES} are shown.`);
      if (data.gap) notes.push('Some lines were rotated out of the log before they could be shown.');
      this.note.textContent = notes.join(' ');
      this.note.className = 'hint';
      if (atEnd || reload) this.list.scrollTop = this.list.scrollHeight;
    } finally {
      this.busy = false;
      const again = this.again;
      this.again = null;
      if (again) this.refresh(again);
    }
  }
}
