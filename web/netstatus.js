// SPDX-License-Identifier: Apache-2.0
// Logic of the status panels and the log view that does not touch the DOM: the status
// API's answers in words, log lines taken apart. Plain ES module, so that node can
// import it for the unit tests.
import { formatMac } from './macclone.js';

// "1 h 05 min", "9 min 54 s", "45 s".
export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s`;
  const days = Math.floor(s / 86400);
  const rest = `${Math.floor((s % 86400) / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, '0')} min`;
  return days ? `${days} d ${rest}` : rest;
}

// A Unix time as the appliance's local clock would show it, for people: "19:52:31"
// today, else "2026-12-23 19:52:31". `now` is the appliance's time (Unix seconds).
export function formatTime(unix, now, { timeZone } = {}) {
  const opts = { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZone };
  const day = (t) => new Date(t * 1000).toLocaleDateString('sv-SE', { timeZone });
  const time = new Date(unix * 1000).toLocaleTimeString('en-GB', opts);
  return day(unix) === day(now) ? time : `${day(unix)} ${time}`;
}

// A `set` on this interface asks the provider first (a DHCP probe) when it runs DHCP
// and its link is up: the module then answers only after the probe.
export function asksProvider(st) {
  return Boolean(st && st.proto === 'dhcp' && st.link && st.link.up && st.link.carrier);
}

// Whether the interface has the address of its DHCP lease.
export const hasLease = (st) => Boolean(st && st.lease && st.ipv4 && st.ipv4.address === st.lease.address);

// The card's badge in words: {text, kind} where kind is 'ok', 'warn' or ''. "Connected"
// only with an address: the lease's on DHCP, any on a static interface.
export function badgeText(st) {
  if (!st) return { text: 'Unknown', kind: '' };
  const link = st.link || {};
  if (!link.up) return { text: 'Down', kind: 'warn' };
  if (!link.carrier) return { text: 'No link', kind: 'warn' };
  if (st.proto === 'static') {
    return st.ipv4 ? { text: 'Connected', kind: 'ok' } : { text: 'Link up, no address', kind: 'warn' };
  }
  if (st.proto !== 'dhcp') return { text: 'Link up', kind: '' };
  if (!hasLease(st)) return { text: 'Link up, no lease', kind: 'warn' };
  if (st.lease.expires && st.lease.expires <= st.time) return { text: 'Link up, lease expired', kind: 'warn' };
  return { text: 'Connected', kind: 'ok' };
}

export function linkText(link) {
  if (!link) return 'Unknown';
  if (!link.up) return 'Down (switched off)';
  return link.carrier ? 'Up, connected' : 'Up, no cable or no signal (no carrier)';
}

export function cloneText(clone) {
  if (!clone) return 'Unknown';
  return clone.enabled ? `On: ${formatMac(clone.mac)}` : 'Off';
}

export function ipv4Text(ipv4) {
  if (!ipv4) return 'None';
  const gw = ipv4.gateway ? `, gateway ${ipv4.gateway}` : '';
  return `${ipv4.address}/${ipv4.prefix}${gw}`;
}

// The lease in words: {text, kind} where kind is 'ok', 'warn' or ''.
export function leaseText(st) {
  if (!st || st.proto !== 'dhcp') return { text: 'Not used: the address is set by hand', kind: '' };
  const lease = st.lease;
  if (!lease) {
    return {
      text: st.link && st.link.carrier
        ? 'None: the provider has not given an address (yet)'
        : 'None: the link is down',
      kind: 'warn',
    };
  }
  const from = lease.server ? ` from ${lease.server}` : '';
  if (!lease.expires) return { text: `${lease.address}${from}`, kind: 'ok' };
  const left = lease.expires - st.time;
  const when = formatTime(lease.expires, st.time);
  if (left <= 0) return { text: `${lease.address}${from}, expired at ${when}`, kind: 'warn' };
  return { text: `${lease.address}${from}, expires ${when} (in ${formatDuration(left)})`, kind: 'ok' };
}

// The last MAC switch that the appliance watched, in words: {text, kind}. While it
// watches, the seconds left until it puts the previous MAC back.
export function switchText(st) {
  const sw = st && st.last_switch;
  if (!sw) return { text: 'None', kind: '' };
  const to = formatMac(sw.to);
  const from = formatMac(sw.from);
  if (sw.result === 'watching') {
    const left = sw.deadline ? Math.max(0, sw.deadline - st.time) : null;
    const wait = left === null ? '' : ` (${formatDuration(left)})`;
    return { text: `Waiting for the provider's lease${wait} on ${to}; without one the appliance goes back to ${from}`, kind: 'warn' };
  }
  const when = sw.ended ? ` at ${formatTime(sw.ended, st.time)}` : '';
  if (sw.result === 'bound') return { text: sw.reason ? `Bound${when}: ${sw.reason}` : `${to} got a lease${when}`, kind: 'ok' };
  if (sw.result === 'reverted') return { text: sw.reason ? `Reverted${when}: ${sw.reason}` : `Reverted to ${from}${when}`, kind: 'warn' };
  return { text: 'Unknown', kind: '' };
}

// The live MAC against the stored setting and the factory MAC.
export function macNote(st) {
  if (!st || !st.clone) return '';
  const want = st.clone.enabled ? st.clone.mac.toLowerCase() : st.factory_mac;
  if (!want || want === st.mac) return st.clone.enabled ? 'the cloned MAC' : 'the factory MAC';
  return st.clone.enabled ? 'not yet the cloned MAC' : 'not the factory MAC';
}

const LINE = /^([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) (\S+) (?:([a-z0-9]+)\.([a-z]+) )?(?:([^:\s[]+)(?:\[(\d+)\])?: )?(.*)$/;

// A syslog line as busybox syslogd writes it: {time, host, facility, level, tag, pid,
// text}; a line of another form: {text} alone.
export function parseLogLine(line) {
  const m = LINE.exec(line);
  if (!m) return { text: line };
  return { time: m[1], host: m[2], facility: m[3] || '', level: m[4] || '', tag: m[5] || '', pid: m[6] || '', text: m[7] };
}

// The syslog levels, most severe first.
const LEVELS = ['emerg', 'alert', 'crit', 'err', 'warning', 'notice', 'info', 'debug'];
const SOURCE_POSITION = /^\S+\.(?:cpp|cc|c):\d+ /;
const FAILURE_WORDS = /\b(?:error|fail(?:s|ed|ure)?|cannot|unable)\b/i;

// How the page shows a parsed line: its level, or 'diag' for a diagnostic line of a
// module ("file.cpp:LINE text", logged at err by the modules' contract) that does not
// read as a failure: a trace of the call, not an error.
export function lineKind(p) {
  if (SOURCE_POSITION.test(p.text) && !FAILURE_WORDS.test(p.text.replace(SOURCE_POSITION, ''))) return 'diag';
  return p.level || 'info';
}

// Whether a parsed line passes the log view's filters: `level` 'all' or the least
// severe level shown ('err', 'warning', 'notice'; diagnostics only under 'all'), and
// `program` '' (all) or a tag ('-' for lines without one).
export function logFilter({ level = 'all', program = '' } = {}) {
  const max = LEVELS.indexOf(level);
  return (p) => {
    if (program && (p.tag || '-') !== program) return false;
    if (level === 'all') return true;
    const kind = lineKind(p);
    return kind !== 'diag' && LEVELS.indexOf(kind) <= max;
  };
}

// Folds runs of the same line (level, program and text; time and pid aside) into one:
// [{p, first, count}], `p` the last line of the run and `first` its first time.
export function foldLines(parsed) {
  const out = [];
  const key = (p) => `${p.facility}.${p.level}\u0000${p.tag}\u0000${p.text}`;
  for (const p of parsed) {
    const last = out[out.length - 1];
    if (last && key(last.p) === key(p)) {
      last.p = p;
      last.count++;
    } else {
      out.push({ p, first: p.time || '', count: 1 });
    }
  }
  return out;
}

// Whether a log line is a record of the host's audit trail (`audit {...}`, facility
// auth): those have their own view, and are no reason for anything.
export function isAuditLine(line) {
  return /^audit \{/.test(parseLogLine(line).text);
}

// The reason for a refusal among the log lines that the call produced (the host's
// lines, oldest first): the last one, in words, with a hint where one is known.
// `line` is that line as the log has it.
export function refusalReason(lines) {
  lines = (lines || []).filter((l) => !isAuditLine(l));
  if (lines.length === 0) return null;
  const line = lines[lines.length - 1];
  const text = parseLogLine(line).text.replace(SOURCE_POSITION, '');
  let hint = '';
  if (/^no DHCP offer for /.test(text)) {
    hint = 'The internet provider did not offer an address to this MAC address: it serves only the ' +
      'MAC address registered with it. The interface keeps its current MAC address and lease.';
  }
  return { text, hint, line };
}
