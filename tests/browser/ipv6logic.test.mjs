// SPDX-License-Identifier: Apache-2.0
// Unit tests of the IPv6 rows' words and the LAN devices' choices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deviceChoices, ipv6Lines } from '../../web/ipv6.js';

test('ipv6Lines', () => {
  assert.deepEqual(ipv6Lines(null), ['Unknown']);
  assert.deepEqual(ipv6Lines({ addresses: [], link_local: null, default_router: null, duid: null, lease: null }), ['None']);
  assert.deepEqual(ipv6Lines({
    link_local: 'fe80::6b:6fff:fe00:10',
    addresses: [{ address: 'fd00:77::15e', prefix_len: 128, valid_s: 594, preferred_s: null }],
    default_router: 'fe80::1', duid: '00:03:00:01:02:6b:6f:00:00:10',
    lease: { address: 'fd00:77::15e', t1: 300, t2: 525, delegated_prefix: '2001:db8:1::/56' },
  }), [
    'Link-local fe80::6b:6fff:fe00:10',
    'fd00:77::15e/128 (valid 9 min 54 s, preferred forever)',
    'Router fe80::1',
    'DUID 00:03:00:01:02:6b:6f:00:00:10',
    'DHCPv6 lease fd00:77::15e, renews after 5 min 00 s, rebinds after 8 min 45 s, delegated prefix 2001:db8:1::/56',
  ]);
  assert.deepEqual(ipv6Lines({ addresses: [], duid: '00:03', lease: null }), ['DUID 00:03', 'No DHCPv6 lease']);
});

test('deviceChoices: one per MAC, its addresses, none without a MAC or that failed', () => {
  const n = (address, mac, state = 'reachable') => ({ ifname: 'eth1', family: address.includes(':') ? 'ipv6' : 'ipv4', address, mac, state });
  assert.deepEqual(deviceChoices({
    neighbours: [
      n('192.168.77.100', '026b6f0000a1'), n('fe80::6b:6fff:fe00:a1', '026b6f0000a1', 'stale'),
      n('192.168.77.101', null, 'incomplete'), n('192.168.77.102', '026b6f0000a2', 'failed'),
      n('192.168.77.103', 'not a mac'), n('192.168.77.100', '026b6f0000a1'),
      n('192.168.77.104', '026b6f0000a4', 'permanent'),
    ],
  }), [
    { mac: '026b6f0000a1', label: '02:6b:6f:00:00:a1 (192.168.77.100, fe80::6b:6fff:fe00:a1)' },
    { mac: '026b6f0000a4', label: '02:6b:6f:00:00:a4 (192.168.77.104)' },
  ]);
  assert.deepEqual(deviceChoices(null), []);
  assert.deepEqual(deviceChoices({ neighbours: 'x' }), []);
});
