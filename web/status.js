// SPDX-License-Identifier: Apache-2.0
// The status panels (one per interface) and the log view of the admin page, on the
// status API. Every call goes through the page's one request helper, callApi.
import { ApiError, callApi, errorMessage, formatMac, STATUS_API } from './macclone.js';
import {
  badgeText, cloneText, foldLines, ipv4Text, isAuditLine, leaseText, lineKind, linkText, logFilter,
  macNote, parseLogLine, switchText,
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

// What a fresh install lacks: the network configuration (docs/syslib.md).
export const NO_INTERFACE = 'No interface is configured. Describe the appliance\'s interfaces ' +
  '(names, roles, DHCP or static addresses) in /etc/kolvnet.conf on the appliance (a commented ' +
  'sample is installed with the packages) and restart it; this page then shows them.';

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
  if (valid.length === 0) throw new Error(NO_INTERFACE);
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
    const badge = badgeText(st);
    c.badge.textContent = badge.text;
    c.badge.className = `badge ${badge.kind}`;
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

// One log line as a list item: time, level, program and text; a module's diagnostic
// line says "diag" (its syslog level in the tooltip). `count` > 1: the line came so
// many times in a row, the first at `first`.
export function logItem(line, { count = 1, first = '' } = {}) {
  const p = typeof line === 'string' ? parseLogLine(line) : line;
  const times = count > 1
    ? [' ', el('span', { class: 'log-count', title: `${count} times in a row, the first at ${first}` }, `×${count}`)]
    : [];
  if (!p.time) return el('li', {}, el('span', { class: 'log-text' }, p.text), ...times);
  const kind = lineKind(p);
  const level = kind === 'diag'
    ? el('span', { class: 'log-level', title: `a diagnostic line of the module (logged at ${p.level})` }, 'diag')
    : el('span', { class: 'log-level' }, kind);
  const tag = p.tag ? [el('span', { class: 'log-tag' }, p.tag), ' '] : [];
  return el('li', { class: `lvl-${kind}` },
    el('span', { class: 'log-time' }, p.time), ' ', level, ' ', ...tag,
    el('span', { class: 'log-text' }, p.text), ...times);
}

// The log lines of a call into `box`: the reason first, then the other lines of the
// call in words, and the modules' diagnostic lines folded under "details".
export function showCallLines(box, lines, reasonLine) {
  const at = reasonLine ? lines.lastIndexOf(reasonLine) : -1;
  const parsed = lines.filter((_, i) => i !== at).map(parseLogLine);
  const diag = parsed.filter((p) => lineKind(p) === 'diag');
  const other = parsed.filter((p) => lineKind(p) !== 'diag');
  const main = box.querySelector('.call-lines');
  main.replaceChildren(...(reasonLine ? [logItem(reasonLine)] : []), ...other.map((p) => logItem(p)));
  main.firstElementChild?.classList.add('reason-line');
  const details = box.querySelector('details');
  details.querySelector('ol').replaceChildren(...diag.map((p) => logItem(p)));
  details.querySelector('summary').textContent =
    `details: ${diag.length} diagnostic line${diag.length === 1 ? '' : 's'} of the module`;
  details.hidden = diag.length === 0;
  box.hidden = lines.length === 0;
}

// Programs of the log with a word on what they are.
const PROGRAMS = {
  'kolv-webapid': 'the web API host',
  'kolv-netctl': 'the network setup',
  udhcpc: 'the DHCP client',
  '-': 'other lines',
};
const HOST_PROGRAM = 'kolv-webapid';

// The newest lines of the appliance's log; refresh() adds what came since. Runs of the
// same line are folded ("×36"); the level and program filters act on the lines kept.
// The web API host's lines are read alone from the appliance (host_only), so that
// more of them are kept.
export class LogView {
  constructor(section) {
    this.list = section.querySelector('#log-lines');
    this.note = section.querySelector('#log-note');
    this.level = section.querySelector('#log-level');
    this.program = section.querySelector('#log-program');
    this.lines = []; // parsed, oldest first, at most LOG_LINES
    this.cursor = null;
    this.hostOnly = false; // what the lines kept were read with
    this.busy = false;
    this.again = null; // a refresh asked for while one runs
    this.truncated = false;
    this.gap = false;
    this.level.addEventListener('change', () => this.render({ toEnd: true }));
    this.program.addEventListener('change', () => {
      if ((this.program.value === HOST_PROGRAM) !== this.hostOnly) this.refresh({ reload: true });
      else this.render({ toEnd: true });
    });
    this.updatePrograms();
  }

  // The program list: every program seen so far, the host's always.
  updatePrograms() {
    const have = new Set([...this.program.options].map((o) => o.value));
    const seen = new Set([HOST_PROGRAM, ...this.lines.map((p) => p.tag || '-')]);
    for (const tag of [...seen].sort()) {
      if (have.has(tag)) continue;
      const o = document.createElement('option');
      o.value = tag;
      o.textContent = tag === '-' ? PROGRAMS[tag] : PROGRAMS[tag] ? `${tag} (${PROGRAMS[tag]})` : tag;
      this.program.append(o);
    }
  }

  render({ toEnd = false } = {}) {
    const atEnd = this.list.scrollTop + this.list.clientHeight >= this.list.scrollHeight - 4;
    const shown = this.lines.filter(logFilter({ level: this.level.value, program: this.program.value }));
    this.list.replaceChildren(...foldLines(shown).map((g) => logItem(g.p, g)));
    const notes = [];
    if (this.lines.length === 0) notes.push('No lines yet.');
    else if (shown.length < this.lines.length) notes.push(`${shown.length} of the ${this.lines.length} lines read match the filters.`);
    if (this.truncated) notes.push(`Older lines are left out: the newest ${LOG_LINES} are read.`);
    if (this.gap) notes.push('Some lines were rotated out of the log before they could be shown.');
    this.note.textContent = notes.join(' ');
    this.note.className = 'hint';
    if (atEnd || toEnd) this.list.scrollTop = this.list.scrollHeight;
  }

  async refresh({ reload = false } = {}) {
    if (this.busy) {
      this.again = { reload: reload || (this.again && this.again.reload) };
      return;
    }
    this.busy = true;
    try {
      const hostOnly = this.program.value === HOST_PROGRAM;
      const params = { limit: LOG_LINES, host_only: hostOnly };
      if (!reload && this.cursor !== null) params.cursor = this.cursor;
      let data;
      try {
        data = await callStatus('log', params);
      } catch (e) {
        this.note.textContent = errorMessage(e);
        this.note.className = 'hint error';
        return;
      }
      const fresh = reload || this.cursor === null;
      if (fresh) this.lines = [];
      this.hostOnly = hostOnly;
      for (const line of data.lines || []) if (!isAuditLine(line)) this.lines.push(parseLogLine(line));
      this.lines.splice(0, Math.max(0, this.lines.length - LOG_LINES));
      this.cursor = typeof data.cursor === 'string' ? data.cursor : null;
      this.truncated = Boolean(data.truncated) || (!fresh && this.truncated);
      this.gap = Boolean(data.gap);
      this.updatePrograms();
      this.render({ toEnd: reload });
    } finally {
      this.busy = false;
      const again = this.again;
      this.again = null;
      if (again) this.refresh(again);
    }
  }
}
