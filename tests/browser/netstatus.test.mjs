// SPDX-License-Identifier: Apache-2.0
// Unit tests of the status panels' and the log view's logic: the status API's answers
// in words, log lines taken apart, a refusal's reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError, callApi, errorMessage, STATUS_API } from '../../web/macclone.js';
import {
  asksProvider, badgeText, foldLines, formatDuration, formatTime, leaseText, lineKind, linkText, logFilter,
  macNote, parseLogLine, refusalReason, switchText,
} from '../../web/netstatus.js';

test('formatDuration', () => {
  const cases = [[0, '0 s'], [-5, '0 s'], [59.4, '59 s'], [60, '1 min 00 s'], [594, '9 min 54 s'],
    [3600, '1 h 00 min'], [3725, '1 h 02 min'], [90061, '1 d 1 h 01 min']];
  for (const [s, want] of cases) assert.equal(formatDuration(s), want, String(s));
});

test('formatTime gives the day only when it is not today', () => {
  const now = Date.UTC(2026, 11, 22, 19, 40, 0) / 1000;
  assert.equal(formatTime(now + 600, now, { timeZone: 'UTC' }), '19:50:00');
  assert.equal(formatTime(now + 86400, now, { timeZone: 'UTC' }), '2026-12-23 19:40:00');
});

const st = (over) => ({
  proto: 'dhcp', link: { up: true, carrier: true }, mac: '026b6f0000a1', factory_mac: '026b6f000010',
  clone: { enabled: true, mac: '026B6F0000A1' }, lease: null, time: 1000, ...over,
});

test('leaseText: static, none, live, no times, expired', () => {
  const lease = { address: '10.77.0.127', server: '10.77.0.1', obtained: 900, expires: 1500, seconds: 600 };
  const cases = [
    [st({ proto: 'static' }), 'Not used: the address is set by hand', ''],
    [st({}), 'None: the provider has not given an address (yet)', 'warn'],
    [st({ link: { up: true, carrier: false } }), 'None: the link is down', 'warn'],
    [st({ lease }), /^10\.77\.0\.127 from 10\.77\.0\.1, expires \d\d:\d\d:\d\d \(in 8 min 20 s\)$/, 'ok'],
    [st({ lease: { ...lease, obtained: null, expires: null } }), '10.77.0.127 from 10.77.0.1', 'ok'],
    [st({ lease, time: 1500 }), /^10\.77\.0\.127 from 10\.77\.0\.1, expired at /, 'warn'],
  ];
  for (const [status, text, kind] of cases) {
    const r = leaseText(status);
    if (text instanceof RegExp) assert.match(r.text, text); else assert.equal(r.text, text);
    assert.equal(r.kind, kind, r.text);
  }
});

test('switchText: none, the countdown of a watch, bound, reverted', () => {
  const sw = { from: '026b6f000010', to: '026b6f0000a1', started: 990, deadline: 1035, ended: null, result: 'watching', reason: '' };
  const reverted = 'no DHCP lease for 02:6b:6f:00:00:a1 on eth0 within 45 s after the switch; reverted to 02:6b:6f:00:00:10';
  const cases = [
    [st({}), 'None', ''],
    [st({ last_switch: sw }), "Waiting for the provider's lease (35 s) on 02:6b:6f:00:00:a1; without one the appliance goes back to 02:6b:6f:00:00:10", 'warn'],
    [st({ last_switch: sw, time: 1040 }), /^Waiting for the provider's lease \(0 s\)/, 'warn'],
    [st({ last_switch: { ...sw, result: 'bound', ended: 995, reason: 'lease 10.77.0.57 for 02:6b:6f:00:00:a1 on eth0 after 5 s' } }),
      /^Bound at \d\d:\d\d:\d\d: lease 10\.77\.0\.57 for 02:6b:6f:00:00:a1 on eth0 after 5 s$/, 'ok'],
    [st({ last_switch: { ...sw, result: 'reverted', ended: 1036, reason: reverted } }), new RegExp(`^Reverted at \\d\\d:\\d\\d:\\d\\d: ${reverted}$`), 'warn'],
    [st({ last_switch: { ...sw, result: 'reverted', ended: null } }), 'Reverted to 02:6b:6f:00:00:10', 'warn'],
  ];
  for (const [status, text, kind] of cases) {
    const r = switchText(status);
    if (text instanceof RegExp) assert.match(r.text, text); else assert.equal(r.text, text);
    assert.equal(r.kind, kind, r.text);
  }
});

test('link, the MAC in use against the setting, and when a set asks the provider', () => {
  assert.equal(linkText({ up: false, carrier: false }), 'Down (switched off)');
  assert.equal(linkText({ up: true, carrier: false }), 'Up, no cable or no signal (no carrier)');
  assert.equal(macNote(st({})), 'the cloned MAC');
  assert.equal(macNote(st({ mac: '026b6f000010' })), 'not yet the cloned MAC');
  assert.equal(macNote(st({ mac: '026b6f000010', clone: { enabled: false, mac: '' } })), 'the factory MAC');
  assert.equal(macNote(st({ clone: { enabled: false, mac: '' } })), 'not the factory MAC');
  assert.equal(asksProvider(st({})), true);
  for (const s of [st({ proto: 'static' }), st({ link: { up: true, carrier: false } }), st({ link: { up: false, carrier: true } }), undefined]) {
    assert.equal(asksProvider(s), false, JSON.stringify(s));
  }
});

test('parseLogLine takes busybox syslogd lines apart and keeps others whole', () => {
  assert.deepEqual(parseLogLine('Dec  2 19:40:55 appliance user.info kolv-webapid: no DHCP offer: x'), {
    time: 'Dec  2 19:40:55', host: 'appliance', facility: 'user', level: 'info', tag: 'kolv-webapid', pid: '', text: 'no DHCP offer: x',
  });
  assert.deepEqual(parseLogLine('Dec 22 19:40:23 appliance daemon.info udhcpc[11961]: started, v1.35.0'), {
    time: 'Dec 22 19:40:23', host: 'appliance', facility: 'daemon', level: 'info', tag: 'udhcpc', pid: '11961', text: 'started, v1.35.0',
  });
  assert.deepEqual(parseLogLine('Dec 22 19:40:23 appliance syslog.info syslogd started: BusyBox v1.35.0'), {
    time: 'Dec 22 19:40:23', host: 'appliance', facility: 'syslog', level: 'info', tag: '', pid: '', text: 'syslogd started: BusyBox v1.35.0',
  });
  assert.deepEqual(parseLogLine('something else'), { text: 'something else' });
});

test('badgeText: "Connected" only with the lease\'s address, or any address on a static interface', () => {
  const lease = { address: '10.77.0.127', server: '10.77.0.1', obtained: 900, expires: 1500, seconds: 600 };
  const ipv4 = { address: '10.77.0.127', prefix: 24, gateway: '10.77.0.1' };
  const cases = [
    [undefined, 'Unknown', ''],
    [st({ link: { up: false, carrier: false } }), 'Down', 'warn'],
    [st({ link: { up: true, carrier: false }, lease, ipv4 }), 'No link', 'warn'],
    [st({}), 'Link up, no lease', 'warn'],
    [st({ ipv4 }), 'Link up, no lease', 'warn'], // an address, but not a lease's
    [st({ lease }), 'Link up, no lease', 'warn'], // a lease recorded, its address not set
    [st({ lease, ipv4 }), 'Connected', 'ok'],
    [st({ lease: { ...lease, expires: null }, ipv4 }), 'Connected', 'ok'],
    [st({ lease, ipv4, time: 1500 }), 'Link up, lease expired', 'warn'],
    [st({ proto: 'static', ipv4 }), 'Connected', 'ok'],
    [st({ proto: 'static' }), 'Link up, no address', 'warn'],
    [st({ proto: 'other', ipv4 }), 'Link up', ''],
  ];
  for (const [status, text, kind] of cases) assert.deepEqual(badgeText(status), { text, kind }, JSON.stringify(status));
});

const line = (level, tag, text, time = '19:40:52') => `Dec 22 ${time} appliance user.${level} ${tag}: ${text}`;

test('lineKind: a module trace is a diagnostic, a module failure and any other line keep their level', () => {
  const cases = [
    [line('err', 'kolv-webapid', 'macclone_handler.cpp:463 _strMAC = 020000000e01'), 'diag'],
    [line('err', 'kolv-webapid', 'netstatus.cc:149 _NetInfo.blManual is no'), 'diag'],
    [line('err', 'kolv-webapid', 'macclone_handler.cpp:412 Error when set mac by ifconfig'), 'err'],
    [line('err', 'kolv-webapid', 'netstatus.cc:149 cannot list the interfaces: No such file'), 'err'],
    [line('err', 'kolv-webapid', 'no DHCP offer for 02:00:00:00:0e:01'), 'err'],
    [line('info', 'kolv-webapid', 'no DHCP offer for 02:00:00:00:0e:01'), 'info'],
    [line('warning', 'udhcpc[63]', 'macclone_handler.cpp is a name'), 'warning'],
    ['Dec 22 19:40:23 appliance syslogd started: x', 'info'],
  ];
  for (const [l, kind] of cases) assert.equal(lineKind(parseLogLine(l)), kind, l);
});

test('logFilter: by level (diagnostics only under all) and by program', () => {
  const lines = [
    line('err', 'kolv-webapid', 'macclone_handler.cpp:463 _strMAC = zz'),
    line('err', 'kolv-webapid', 'macclone_handler.cpp:412 Error when set mac by ifconfig'),
    line('warning', 'kolv-netctl[70]', 'eth0: no lease yet'),
    line('notice', 'kolv-netctl[70]', 'eth0: switch watched'),
    line('info', 'udhcpc[63]', 'broadcasting discover'),
    'Dec 22 19:40:23 appliance syslog.info syslogd started: BusyBox v1.35.0',
  ].map(parseLogLine);
  const texts = (f) => lines.filter(logFilter(f)).map((p) => p.text);
  assert.equal(texts({}).length, 6);
  assert.deepEqual(texts({ level: 'err' }), ['macclone_handler.cpp:412 Error when set mac by ifconfig']);
  assert.deepEqual(texts({ level: 'warning' }), ['macclone_handler.cpp:412 Error when set mac by ifconfig', 'eth0: no lease yet']);
  assert.equal(texts({ level: 'notice' }).length, 3);
  assert.deepEqual(texts({ program: 'udhcpc' }), ['broadcasting discover']);
  assert.deepEqual(texts({ program: '-' }), ['syslogd started: BusyBox v1.35.0']);
  assert.deepEqual(texts({ program: 'kolv-netctl', level: 'warning' }), ['eth0: no lease yet']);
});

test('foldLines folds runs of one line (time and pid aside), not the same line apart', () => {
  const raw = [
    line('info', 'udhcpc[63]', 'started, v1.35.0', '19:40:01'),
    ...Array.from({ length: 36 }, (_, i) => line('info', 'udhcpc[63]', 'broadcasting discover', `19:41:${String(i).padStart(2, '0')}`)),
    line('info', 'udhcpc[64]', 'broadcasting discover', '19:42:00'), // a new pid: the same line
    line('err', 'udhcpc[64]', 'broadcasting discover', '19:42:01'), // another level: not
    line('info', 'kolv-netctl[70]', 'lease bound', '19:42:02'),
    line('info', 'udhcpc[64]', 'broadcasting discover', '19:42:03'),
  ].map(parseLogLine);
  const folded = foldLines(raw);
  assert.deepEqual(folded.map((g) => [g.p.text, g.count, g.first, g.p.time.slice(7)]), [
    ['started, v1.35.0', 1, 'Dec 22 19:40:01', '19:40:01'],
    ['broadcasting discover', 37, 'Dec 22 19:41:00', '19:42:00'],
    ['broadcasting discover', 1, 'Dec 22 19:42:01', '19:42:01'],
    ['lease bound', 1, 'Dec 22 19:42:02', '19:42:02'],
    ['broadcasting discover', 1, 'Dec 22 19:42:03', '19:42:03'],
  ]);
  assert.deepEqual(foldLines([]), []);
});

test("refusalReason: the call's last line, without the source position, and a hint where known", () => {
  assert.equal(refusalReason([]), null);
  const probe = refusalReason([
    'Dec 22 19:40:52 appliance user.err kolv-webapid: macclone_handler.cpp:463 _strMAC = 020000000e01',
    'Dec 22 19:40:55 appliance user.info kolv-webapid: no DHCP offer for 02:00:00:00:0e:01 on eth0 within 3000 ms',
  ]);
  assert.equal(probe.text, 'no DHCP offer for 02:00:00:00:0e:01 on eth0 within 3000 ms');
  assert.equal(probe.line, 'Dec 22 19:40:55 appliance user.info kolv-webapid: no DHCP offer for 02:00:00:00:0e:01 on eth0 within 3000 ms');
  assert.match(probe.hint, /serves only the MAC address registered with it/);
  const ifconfig = 'Dec 22 19:40:52 appliance user.err kolv-webapid: macclone_handler.cpp:411 Error when set mac by ifconfig';
  assert.deepEqual(refusalReason([ifconfig]), { text: 'Error when set mac by ifconfig', hint: '', line: ifconfig });

  // The audit record of the call comes after it, and is no reason.
  const audit = 'Dec 22 19:40:53 appliance auth.notice kolv-webapid: audit {"seq":5,"user":"admin","code":4300}';
  assert.deepEqual(refusalReason([ifconfig, audit]), { text: 'Error when set mac by ifconfig', hint: '', line: ifconfig });
  assert.equal(refusalReason([audit]), null);
});

test('the status API goes through the one request helper, and its errors have their own words', async () => {
  let body;
  const fetchFn = async (url, init) => {
    body = JSON.parse(init.body);
    return { status: 200, json: async () => ({ success: false, error: { code: 4300, detail: null } }) };
  };
  const err = await callApi('list', {}, { api: STATUS_API, fetchFn }).catch((e) => e);
  assert.deepEqual(body, { api: 'KOLV.Core.Network.Status', version: 1, method: 'list', params: {} });
  assert.ok(err instanceof ApiError);
  assert.equal(err.api, STATUS_API);
  assert.equal(errorMessage(err), 'The appliance could not list its interfaces.');
  const cases = [
    [{ code: 4300, method: 'get' }, 'The appliance could not read the status of this interface.'],
    [{ code: 4300, method: 'log' }, 'The appliance could not read its log.'],
    [{ code: 4003, method: 'get', detail: 'unknown api' }, 'The appliance does not offer the network status (error 4003: unknown api).'],
    [{ code: 4302, method: 'log', detail: 'cursor' }, 'The appliance refused the request: the parameter "cursor" is missing or of the wrong type.'],
  ];
  for (const [e, text] of cases) assert.equal(errorMessage(new ApiError('api', { ...e, api: STATUS_API })), text);
  // The MAC clone API keeps its words.
  assert.equal(errorMessage(new ApiError('api', { code: 4003, method: 'get' })), 'The appliance does not offer MAC cloning (error 4003).');
  assert.equal(errorMessage(new ApiError('api', { code: 4300, method: 'get' })), 'The appliance could not read the clone setting of this interface.');
});
