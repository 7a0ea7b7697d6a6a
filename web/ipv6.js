// SPDX-License-Identifier: Apache-2.0
// IPv6 in the status panels and the pick list of the LAN's devices. Functions that do
// not touch the DOM (ipv6Lines, deviceChoices) are plain, for node's unit tests.
import { callApi, errorMessage, formatMac, STATUS_API } from './macclone.js';
import { formatDuration } from './netstatus.js';

const life = (s) => (s === null || s === undefined ? 'forever' : formatDuration(s));

// The "ipv6" member of the status `get` as lines of words; ['None'] without any.
export function ipv6Lines(v6) {
  if (!v6) return ['Unknown'];
  const lines = [];
  if (v6.link_local) lines.push(`Link-local ${v6.link_local}`);
  for (const a of v6.addresses || []) {
    lines.push(`${a.address}/${a.prefix_len} (valid ${life(a.valid_s)}, preferred ${life(a.preferred_s)})`);
  }
  if (v6.default_router) lines.push(`Router ${v6.default_router}`);
  if (v6.duid) lines.push(`DUID ${v6.duid}`);
  if (v6.lease) {
    const pd = v6.lease.delegated_prefix ? `delegated prefix ${v6.lease.delegated_prefix}` : 'no delegated prefix';
    lines.push(`DHCPv6 lease ${v6.lease.address}, renews after ${formatDuration(v6.lease.t1)}, ` +
      `rebinds after ${formatDuration(v6.lease.t2)}, ${pd}`);
  } else if (v6.duid) {
    lines.push('No DHCPv6 lease');
  }
  return lines.length ? lines : ['None'];
}

// The neighbours' answer as choices, one per MAC: {mac, label}, in the order first
// seen; entries without a MAC or that failed are left out.
export function deviceChoices(data) {
  const byMac = new Map();
  for (const n of (data && Array.isArray(data.neighbours) ? data.neighbours : [])) {
    if (!n || typeof n.mac !== 'string' || !/^[0-9a-f]{12}$/.test(n.mac)) continue;
    if (n.state === 'failed' || n.state === 'incomplete') continue;
    if (!byMac.has(n.mac)) byMac.set(n.mac, []);
    const addrs = byMac.get(n.mac);
    if (typeof n.address === 'string' && !addrs.includes(n.address)) addrs.push(n.address);
  }
  return [...byMac].map(([mac, addrs]) => ({ mac, label: `${formatMac(mac)} (${addrs.join(', ')})` }));
}

// The pick list beside "Use my computer's MAC": refresh() reads the LAN's neighbours;
// choosing one hands its MAC to `onPick`.
export class DevicePicker {
  constructor(select, onPick) {
    this.select = select;
    this.select.addEventListener('change', () => {
      const mac = this.select.value;
      this.select.value = '';
      if (mac) onPick(mac);
    });
  }

  async refresh() {
    const first = document.createElement('option');
    first.value = '';
    let choices = [];
    try {
      choices = deviceChoices(await callApi('neighbours', {}, { api: STATUS_API }));
      first.textContent = choices.length ? 'A device on the LAN…' : 'No device seen on the LAN';
    } catch (e) {
      first.textContent = `Devices unknown: ${errorMessage(e)}`;
    }
    const options = choices.map((c) => {
      const o = document.createElement('option');
      o.value = c.mac;
      o.textContent = c.label;
      return o;
    });
    this.select.replaceChildren(first, ...options);
    this.select.value = '';
  }
}
