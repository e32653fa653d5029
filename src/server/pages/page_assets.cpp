// The dashboard's markup, script and the pages' stylesheet, built into the
// service so it serves its pages with nothing installed beside it. No
// framework and no build step: what is here is what the browser runs.

#include "server/pages/pages.h"

namespace brivvo::server {

const std::string_view kDashboardHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Dashboard · brivvo</title>
<link rel="stylesheet" href="/assets/brivvo.css">
<link rel="icon" href="/assets/icon.svg" type="image/svg+xml">
<script src="/assets/dashboard.js" defer></script>
</head>
<body class="dashboard">
<header class="bar">
  <a class="brand" href="/">brivvo</a>
  <h1 id="tunnel-name">Tunnel</h1>
  <span id="state" class="state">connecting</span>
  <span id="feed-state" class="feed-state"></span>
</header>
<main>
<section class="facts">
  <div class="fact"><span class="label">Public URL</span><a id="public-url" class="value" rel="noreferrer noopener" target="_blank"></a></div>
  <div class="fact"><span class="label">Local port</span><span id="local-port" class="value"></span></div>
  <div class="fact"><span class="label">Access</span><span id="access" class="value"></span></div>
  <div class="fact"><span class="label">TCP port</span><span id="tcp-port" class="value"></span></div>
  <div class="fact"><span class="label">Uptime</span><span id="uptime" class="value"></span></div>
</section>
<section class="counters">
  <div class="counter"><span id="count-requests" class="value">0</span><span class="label">requests</span></div>
  <div class="counter"><span id="count-errors" class="value">0</span><span class="label">errors</span></div>
  <div class="counter"><span id="count-in" class="value">0 B</span><span class="label">received</span></div>
  <div class="counter"><span id="count-out" class="value">0 B</span><span class="label">sent</span></div>
  <div class="counter"><span id="count-ws" class="value">0</span><span class="label">WebSockets open</span></div>
  <div class="counter"><span id="count-tcp" class="value">0</span><span class="label">TCP streams open</span></div>
</section>
<section id="streams-section" class="streams" hidden>
  <h2>WebSockets and TCP streams</h2>
  <table id="streams">
    <thead><tr><th>Opened</th><th>Kind</th><th>Path</th><th>Status</th><th class="num">Duration</th><th class="num">In</th><th class="num">Out</th><th>Ended</th></tr></thead>
    <tbody id="stream-rows"></tbody>
  </table>
</section>
<section class="split">
  <div class="list">
    <table id="exchanges">
      <thead><tr><th>Time</th><th>Method</th><th>Path</th><th>Status</th><th class="num">Duration</th><th class="num">In</th><th class="num">Out</th></tr></thead>
      <tbody id="rows"></tbody>
    </table>
    <p id="empty" class="empty">No requests yet. Send one to the public URL and it appears here as it happens.</p>
  </div>
  <aside id="detail" class="detail" hidden>
    <div class="detail-head">
      <h2 id="detail-title"></h2>
      <button id="replay" type="button" hidden>Replay</button>
      <button id="close-detail" type="button" class="quiet" title="Close">×</button>
    </div>
    <p id="replay-note" class="note"></p>
    <p id="detail-meta" class="meta"></p>
    <p id="cut-note" class="note cut-note" hidden></p>
    <h3>Request headers</h3>
    <table id="request-headers" class="headers"></table>
    <h3>Request body</h3>
    <div id="request-body" class="body"></div>
    <h3>Response headers</h3>
    <table id="response-headers" class="headers"></table>
    <h3 id="events-title" hidden>Events</h3>
    <table id="response-events" class="events" hidden></table>
    <h3>Response body</h3>
    <div id="response-body" class="body"></div>
  </aside>
</section>
</main>
</body>
</html>
)html";

const std::string_view kDashboardScript =
    R"js(// The dashboard of one tunnel: a live feed of its state and of every
// exchange that passes through it. Whatever came from the public side
// (paths, methods, header names and values, bodies, error texts) goes into
// the page as text through textContent, never as markup.
'use strict';
(function () {
  const token = new URLSearchParams(location.search).get('token') || '';
  const auth = 'token=' + encodeURIComponent(token);
  const kMaxRows = 500;
  const kMaxStreams = 200;
  const rows = new Map(); // exchange id -> its row
  const streams = new Map(); // stream id -> { data, row }, in the order they opened
  let tunnel = null;
  let clockSkew = 0; // the service's clock minus ours, in ms
  let selected = 0;
  let selectedReplayable = false;
  let selectAfterArrival = 0;
  let feed = null;

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function size(bytes) {
    if (bytes < 1024) return bytes + ' B';
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
    return value.toFixed(value < 10 ? 1 : 0) + ' ' + units[unit];
  }

  function duration(us) {
    if (us < 1000) return us + ' µs';
    if (us < 1e6) return (us / 1000).toFixed(us < 1e4 ? 2 : 1) + ' ms';
    return (us / 1e6).toFixed(2) + ' s';
  }

  function clock(ms) {
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, '0');
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) + '.' +
      String(d.getMilliseconds()).padStart(3, '0');
  }

  function span(ms) {
    let s = Math.max(0, Math.floor(ms / 1000));
    const d = Math.floor(s / 86400); s -= d * 86400;
    const h = Math.floor(s / 3600); s -= h * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    const two = (n) => String(n).padStart(2, '0');
    return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + two(m) + 'm ' + two(s) + 's';
  }

  function statusClass(x) {
    if (x.error) return 'failed';
    return 's' + Math.floor(x.status / 100) + 'xx';
  }

  function tick() {
    if (!tunnel) return;
    const end = tunnel.offlineSince !== null ? tunnel.offlineSince : Date.now() + clockSkew;
    $('uptime').textContent = span(end - tunnel.registeredAt);
    for (const { data, row } of streams.values()) {
      if (data.endedAt === null) row.querySelector('.duration').textContent = streamDuration(data);
    }
    // An answer still streaming: its duration runs.
    for (const row of rows.values()) {
      if (row.dataset.open !== '1') continue;
      const us = (Date.now() + clockSkew - Number(row.dataset.started)) * 1000;
      row.querySelector('.duration').textContent = duration(Math.max(0, us));
    }
  }

  function streamDuration(s) {
    const ms = Math.max(0, (s.endedAt !== null ? s.endedAt : Date.now() + clockSkew) - s.openedAt);
    if (ms < 1000) return ms + ' ms';
    if (ms < 60000) return (ms / 1000).toFixed(1) + ' s';
    return span(ms);
  }

  // One way of a stream: messages and bytes for a WebSocket, bytes for TCP.
  function traffic(s, messages, bytes) {
    if (s.kind !== 'websocket') return size(bytes);
    return messages + (messages === 1 ? ' msg · ' : ' msgs · ') + size(bytes);
  }

  function makeStreamRow(s) {
    const webSocket = s.kind === 'websocket';
    const state = s.endedAt === null ? 'open' : 'ended';
    const row = el('tr', state + (webSocket && s.status ? ' s' + Math.floor(s.status / 100) + 'xx' : ''));
    row.dataset.id = String(s.id);
    row.append(
      el('td', 'time', clock(s.openedAt)),
      el('td', 'kind', webSocket ? 'WebSocket' : 'TCP'),
      el('td', 'path', webSocket ? s.path : 'from ' + s.peer),
      el('td', 'status', webSocket ? (s.status || 'opening') : '–'),
      el('td', 'duration num', streamDuration(s)),
      el('td', 'in num', traffic(s, s.messagesIn, s.bytesIn)),
      el('td', 'out num', traffic(s, s.messagesOut, s.bytesOut)),
      el('td', 'end', s.endedAt === null ? 'open' : s.end));
    if (webSocket && s.peer) row.querySelector('.path').title = 'from ' + s.peer;
    if (s.omitted) row.querySelector('.path').append(el('span', 'tag cut', 'cut'));
    row.querySelector('.end').title = s.endedAt === null ? '' : s.end;
    return row;
  }

  // Rows arrive whole, oldest first, each time one changes; the newest is on top.
  function showStreams(list, fresh) {
    const table = $('stream-rows');
    if (fresh) { streams.clear(); table.replaceChildren(); }
    for (const s of list) {
      const row = makeStreamRow(s);
      const known = streams.get(s.id);
      if (known) { known.row.replaceWith(row); known.data = s; known.row = row; }
      else { table.prepend(row); streams.set(s.id, { data: s, row }); }
    }
    while (streams.size > kMaxStreams) {
      const oldest = streams.keys().next().value;
      streams.get(oldest).row.remove();
      streams.delete(oldest);
    }
    $('streams-section').hidden = streams.size === 0;
  }

  function showTunnel(t) {
    tunnel = t;
    clockSkew = t.now - Date.now();
    $('tunnel-name').textContent = t.name;
    document.title = t.name + ' · brivvo';
    const link = $('public-url');
    link.textContent = t.publicUrl;
    if (/^https?:\/\//.test(t.publicUrl)) link.href = t.publicUrl;
    $('local-port').textContent = t.localPort;
    $('access').textContent = t.access;
    $('tcp-port').textContent = t.tcpPort === null ? 'none' : t.tcpPort;
    const state = $('state');
    state.textContent = t.state === 'online' ? 'online'
      : 'offline since ' + new Date(t.offlineSince).toLocaleString();
    if (t.state === 'online' && t.lastGapFrom !== null) {
      state.textContent += ' (link lost ' + new Date(t.lastGapFrom).toLocaleString() + ' for '
        + ((t.lastGapTo - t.lastGapFrom) / 1000).toFixed(1) + ' s; reconnected '
        + t.reconnects + (t.reconnects === 1 ? ' time)' : ' times)');
    }
    state.className = 'state ' + t.state;
    $('count-requests').textContent = t.requests;
    $('count-errors').textContent = t.errors;
    $('count-in').textContent = size(t.bytesIn);
    $('count-out').textContent = size(t.bytesOut);
    $('count-ws').textContent = t.openWebSockets;
    $('count-tcp').textContent = t.openTcp;
    tick();
    showReplay();
  }

  function makeRow(x) {
    const row = el('tr', statusClass(x) + (x.open ? ' open' : ''));
    row.dataset.id = String(x.id);
    row.dataset.open = x.open ? '1' : '0';
    row.dataset.started = String(x.startedAt);
    row.tabIndex = 0;
    row.append(
      el('td', 'time', clock(x.startedAt)),
      el('td', 'method', x.method),
      el('td', 'path', x.target),
      el('td', 'status', x.error ? (x.status + ' ' + x.error) : x.status),
      el('td', 'duration num', duration(x.durationUs)),
      el('td', 'in num', size(x.sizeIn)),
      el('td', 'out num', size(x.sizeOut)));
    if (x.replayOf) row.querySelector('.method').append(el('span', 'tag', 'replay'));
    if (x.open) row.querySelector('.status').append(el('span', 'tag live', 'streaming'));
    if (x.events) row.querySelector('.path').append(el('span', 'tag', x.events + ' events'));
    if (x.cut) row.querySelector('.path').append(el('span', 'tag cut', 'cut'));
    row.addEventListener('click', () => select(x.id));
    row.addEventListener('keydown', (e) => { if (e.key === 'Enter') select(x.id); });
    if (x.id === selected) row.classList.add('selected');
    return row;
  }

  // New exchanges arrive oldest first; the table shows the newest on top.
  // Under heavy traffic one update may carry hundreds, so they go in as one
  // fragment, and only as many as the table keeps.
  function addRows(exchanges, skipped) {
    const fresh = exchanges.filter((x) => !rows.has(x.id)).slice(-kMaxRows);
    if (fresh.length === 0) return;
    const table = $('rows');
    if (skipped > 0 && table.firstElementChild) {
      // Under heavy traffic an update brings the newest rows only.
      const gap = el('tr', 'gap');
      const cell = el('td', null, '… ' + skipped + ' more');
      cell.colSpan = 7;
      gap.append(cell);
      table.prepend(gap);
    }
    // The map keeps rows oldest first, so the oldest is dropped first.
    const made = fresh.map((x) => { const row = makeRow(x); rows.set(x.id, row); return row; });
    const batch = document.createDocumentFragment();
    batch.append(...made.reverse());
    table.prepend(batch);
    while (rows.size > kMaxRows) {
      const oldest = rows.keys().next().value;
      rows.get(oldest).remove();
      rows.delete(oldest);
    }
    while (table.lastElementChild && table.lastElementChild.className === 'gap') {
      table.lastElementChild.remove();
    }
    $('empty').hidden = true;
    if (selectAfterArrival && rows.has(selectAfterArrival)) {
      const id = selectAfterArrival;
      selectAfterArrival = 0;
      select(id);
    }
  }

  // Rows shown before that changed: an answer that streams, as it grows
  // and when it ends. The open detail follows its row.
  function updateRows(changed) {
    for (const x of changed) {
      const old = rows.get(x.id);
      if (!old) continue;
      const row = makeRow(x);
      old.replaceWith(row);
      rows.set(x.id, row);
      if (x.id === selected) select(x.id, true);
    }
  }

  function applyFeed(data, fresh) {
    if (fresh) {
      rows.clear();
      $('rows').replaceChildren();
      $('empty').hidden = false;
    }
    showTunnel(data.tunnel);
    showStreams(data.streams || [], fresh);
    addRows(data.exchanges, fresh ? 0 : data.skipped);
    updateRows(data.changed || []);
  }

  // An event stream's events, as they came: time since the head, name, data.
  function eventsTable(events, count) {
    const table = $('response-events');
    table.replaceChildren();
    $('events-title').hidden = table.hidden = events.length === 0;
    if (events.length === 0) return;
    $('events-title').textContent = 'Events (' + count + (count > events.length
      ? ', the first ' + events.length + ' shown)' : ')');
    const head = el('tr');
    head.append(el('th', 'num', 'After'), el('th', null, 'Event'), el('th', null, 'Data'));
    table.append(head);
    for (const e of events) {
      const row = el('tr');
      row.append(el('td', 'num', e.atMs + ' ms'), el('td', null, e.name), el('td', 'data', e.data));
      table.append(row);
    }
  }

  function headerTable(table, headers) {
    table.replaceChildren();
    const names = Object.keys(headers);
    if (names.length === 0) {
      const row = el('tr');
      row.append(el('td', 'none', 'none'));
      table.append(row);
      return;
    }
    for (const name of names) {
      for (const value of headers[name]) {
        const row = el('tr');
        row.append(el('th', null, name), el('td', null, value));
        table.append(row);
      }
    }
  }

  // A body as it was sent; one with a Content-Encoding the service decodes
  // is shown decoded first, marked so, with what was sent a click away.
  function bodyView(box, body, decoded) {
    box.replaceChildren();
    if (body.kind === 'empty') { box.append(el('p', 'none', 'empty')); return; }
    const cut = body.shown < body.size;
    const about = body.kind === 'text' ? size(body.size) + ' of text'
      : size(body.size) + ' of binary data';
    const raw = el('div', 'raw');
    raw.append(el('p', 'about', about + (cut ? ', first ' + size(body.shown) + ' shown' : '')));
    raw.append(el('pre', body.kind, body.kind === 'text' ? body.text : body.hex));
    if (!decoded) { box.append(raw); return; }
    const plain = el('div', 'decoded');
    const kind = decoded.kind === 'text' ? 'text' : decoded.kind === 'binary' ? 'binary data' : 'nothing';
    plain.append(el('p', 'about',
      'Decoded from ' + decoded.encoding + ': ' + size(decoded.shown) + ' of ' + kind +
      (decoded.whole ? '' : ' (the start only)') + ', ' + size(body.size) + ' as sent'));
    plain.append(el('pre', decoded.kind,
      decoded.kind === 'text' ? decoded.text : decoded.kind === 'binary' ? decoded.hex : ''));
    raw.hidden = true;
    const toggle = el('button', 'toggle', 'Show as sent');
    toggle.type = 'button';
    toggle.addEventListener('click', () => {
      raw.hidden = !raw.hidden;
      plain.hidden = !raw.hidden;
      toggle.textContent = raw.hidden ? 'Show as sent' : 'Show decoded';
    });
    box.append(toggle, plain, raw);
  }

  // What the tunnel's record left out of an exchange to stay within its
  // budget, in words; empty when it kept everything.
  function cutNote(cut) {
    if (!cut) return '';
    const parts = [];
    if (cut.headerBytes) parts.push(size(cut.headerBytes) + ' of headers');
    if (cut.textBytes) parts.push(size(cut.textBytes) + ' of its path or error text');
    if (cut.bodyBytes) parts.push(size(cut.bodyBytes) + ' of body');
    if (cut.events) parts.push(cut.events + (cut.events === 1 ? ' event' : ' events'));
    return 'Cut to fit the tunnel\'s record: ' + parts.join(', ') + ' left out.';
  }

  function showReplay() {
    const button = $('replay');
    button.hidden = !(selected && selectedReplayable);
    button.disabled = !tunnel || tunnel.state !== 'online';
    button.title = button.disabled ? 'The tunnel is offline' : 'Send this request once more';
  }

  async function select(id, refresh) {
    if (!refresh && rows.has(selected)) rows.get(selected).classList.remove('selected');
    selected = id;
    if (rows.has(id)) rows.get(id).classList.add('selected');
    const response = await fetch('/dashboard/exchange?' + auth + '&id=' + id, { cache: 'no-store' });
    if (selected !== id) return;
    const detail = $('detail');
    detail.hidden = false;
    if (!response.ok) {
      $('detail-title').textContent = 'Exchange #' + id;
      $('detail-meta').textContent = 'No longer recorded.';
      selectedReplayable = false;
      showReplay();
      return;
    }
    const x = await response.json();
    if (selected !== id) return;
    const s = x.summary;
    $('detail-title').textContent = s.method + ' ' + s.target;
    $('detail-meta').textContent = '#' + s.id + ' · ' + new Date(s.startedAt).toLocaleString() +
      ' · ' + (s.error ? s.status + ' ' + s.error : s.status) + ' · ' + duration(s.durationUs) +
      (s.replayOf ? ' · replay of #' + s.replayOf : '');
    $('cut-note').textContent = cutNote(s.cut);
    $('cut-note').hidden = !s.cut;
    headerTable($('request-headers'), x.requestHeaders);
    bodyView($('request-body'), x.requestBody, x.requestDecoded);
    headerTable($('response-headers'), x.responseHeaders);
    eventsTable(x.responseEvents || [], s.events);
    bodyView($('response-body'), x.responseBody, x.responseDecoded);
    selectedReplayable = s.replayable;
    $('replay-note').textContent = s.replayable ? ''
      : 'No replay: the request was not recorded whole.';
    showReplay();
  }

  async function replay() {
    const id = selected;
    const note = $('replay-note');
    note.textContent = 'Replaying…';
    try {
      // The service checks that a replay comes from its own pages by the
      // Origin header, which a same-origin policy keeps; the page's own
      // address (and so its token) is not sent as a referrer.
      const response = await fetch('/dashboard/replay?' + auth + '&id=' + id, {
        method: 'POST', cache: 'no-store', referrer: '', referrerPolicy: 'same-origin',
      });
      const answer = await response.json();
      if (!response.ok) { note.textContent = 'Replay failed: ' + answer.error; return; }
      note.textContent = 'Replayed as #' + answer.id + '.';
      if (rows.has(answer.id)) select(answer.id); else selectAfterArrival = answer.id;
    } catch (e) {
      note.textContent = 'Replay failed: ' + e.message;
    }
  }

  function connect() {
    feed = new EventSource('/dashboard/events?' + auth);
    feed.addEventListener('snapshot', (e) => {
      $('feed-state').textContent = 'live';
      $('feed-state').className = 'feed-state live';
      applyFeed(JSON.parse(e.data), true);
    });
    feed.addEventListener('update', (e) => applyFeed(JSON.parse(e.data), false));
    feed.addEventListener('gone', () => {
      feed.close();
      $('feed-state').textContent = 'expired';
      $('feed-state').className = 'feed-state';
      $('state').textContent = 'offline, record expired';
    });
    feed.addEventListener('error', () => {
      const closed = feed.readyState === EventSource.CLOSED;
      $('feed-state').textContent = closed ? 'disconnected' : 'reconnecting';
      $('feed-state').className = 'feed-state';
    });
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('replay').addEventListener('click', replay);
    $('close-detail').addEventListener('click', () => {
      $('detail').hidden = true;
      if (rows.has(selected)) rows.get(selected).classList.remove('selected');
      selected = 0;
    });
    connect();
    setInterval(tick, 1000);
  });
})();
)js";

const std::string_view kStylesheet = R"css(:root {
  --ink: #1d2330;
  --muted: #6b7385;
  --line: #e3e6ec;
  --panel: #f6f7f9;
  --accent: #2f6fec;
  --good: #1a8a4a;
  --warn: #b26a00;
  --bad: #c0392b;
  font-family: "DejaVu Sans", system-ui, -apple-system, "Segoe UI", sans-serif;
  font-size: 14px;
  color: var(--ink);
}
* { box-sizing: border-box; }
body { margin: 0; background: #fff; }
code, pre, .path, .value, td.num, .time { font-family: "DejaVu Sans Mono", ui-monospace, monospace; }
a { color: var(--accent); }
.bar {
  display: flex; align-items: center; gap: 14px;
  padding: 10px 20px; background: #151a24; color: #fff;
}
.bar .brand { color: #fff; font-weight: 700; text-decoration: none; letter-spacing: .5px; }
.bar nav { margin-left: auto; }
.bar nav a { color: #cfd6e4; }
.bar h1 { font-size: 16px; margin: 0; font-weight: 600; }
.state { padding: 2px 10px; border-radius: 10px; font-size: 12px; background: #444b5a; }
.state.online { background: var(--good); }
.state.offline { background: var(--bad); }
.feed-state { margin-left: auto; font-size: 12px; color: #aab2c2; }
.feed-state.live::before { content: "● "; color: #3ddc84; }
main { padding: 16px 20px; }
.facts { display: flex; flex-wrap: wrap; gap: 10px 28px; margin-bottom: 14px; }
.fact { display: flex; flex-direction: column; }
.label { font-size: 11px; text-transform: uppercase; letter-spacing: .6px; color: var(--muted); }
.counters { display: grid; grid-template-columns: repeat(6, minmax(90px, 1fr)); gap: 10px; margin-bottom: 16px; }
.counter { background: var(--panel); border: 1px solid var(--line); border-radius: 6px; padding: 8px 12px; display: flex; flex-direction: column; }
.counter .value { font-size: 20px; font-weight: 600; }
.split { display: flex; gap: 16px; align-items: flex-start; }
.list { flex: 1 1 55%; min-width: 0; }
table { border-collapse: collapse; width: 100%; }
/* Fixed column widths: a new row never makes the browser measure the whole
   table again, which keeps an open page cheap under heavy traffic. */
#exchanges { table-layout: fixed; }
#exchanges th:nth-child(1) { width: 120px; }
#exchanges th:nth-child(2) { width: 96px; }
#exchanges th:nth-child(4) { width: 64px; }
#exchanges th:nth-child(5) { width: 96px; }
#exchanges th:nth-child(6), #exchanges th:nth-child(7) { width: 80px; }
#exchanges td { overflow: hidden; text-overflow: ellipsis; }
.streams { margin-bottom: 16px; }
.streams h2 { font-size: 12px; text-transform: uppercase; letter-spacing: .6px; color: var(--muted); margin: 0 0 4px; font-weight: 600; }
#streams { table-layout: fixed; }
#streams th:nth-child(1) { width: 120px; }
#streams th:nth-child(2) { width: 96px; }
#streams th:nth-child(4) { width: 72px; }
#streams th:nth-child(5) { width: 96px; }
#streams th:nth-child(6), #streams th:nth-child(7) { width: 150px; }
#streams th:nth-child(8) { width: 26%; }
#streams td { overflow: hidden; text-overflow: ellipsis; }
#streams tr.open .end { color: var(--good); }
tr.s1xx .status { color: var(--good); }
button.toggle { background: transparent; color: var(--accent); font-size: 12px; padding: 1px 8px; margin-bottom: 6px; }
#exchanges th, #streams th { text-align: left; font-size: 11px; text-transform: uppercase; letter-spacing: .6px; color: var(--muted); border-bottom: 1px solid var(--line); padding: 6px 8px; }
#exchanges th.num, #streams th.num { text-align: right; }
#exchanges td, #streams td { padding: 5px 8px; border-bottom: 1px solid var(--line); white-space: nowrap; }
#exchanges tbody tr { cursor: pointer; }
#exchanges tbody tr:hover { background: #f0f4fd; }
#exchanges tbody tr.gap td { color: var(--muted); font-size: 12px; text-align: center; padding: 2px; }
#exchanges tbody tr.selected { background: #e2ebfd; }
.num { text-align: right; }
tr.s2xx .status { color: var(--good); }
tr.s3xx .status { color: var(--accent); }
tr.s4xx .status { color: var(--warn); }
tr.s5xx .status, tr.failed .status { color: var(--bad); }
.tag { margin-left: 6px; font-size: 10px; padding: 1px 5px; border-radius: 4px; background: #e9e2fb; color: #5b3cc4; }
.tag.live { background: #dcf3e4; color: #1c7a43; }
.tag.cut { background: #fbeedd; color: var(--warn); }
.cut-note { color: var(--warn); }
table.events { width: 100%; border-collapse: collapse; font-size: 12px; }
table.events th { text-align: left; color: var(--muted); font-weight: normal; padding: 2px 6px; }
table.events td { border-top: 1px solid var(--line); padding: 2px 6px; vertical-align: top; }
table.events td.data { font-family: "DejaVu Sans Mono", ui-monospace, monospace; white-space: pre-wrap; overflow-wrap: anywhere; }
.empty, .none, .hint, .meta, .note, .about { color: var(--muted); }
.detail { flex: 1 1 45%; min-width: 0; border: 1px solid var(--line); border-radius: 6px; padding: 12px 14px; background: var(--panel); }
.detail-head { display: flex; gap: 10px; align-items: center; }
.detail-head h2 { font-size: 15px; margin: 0; flex: 1; overflow-wrap: anywhere; font-family: "DejaVu Sans Mono", ui-monospace, monospace; }
.detail h3 { font-size: 12px; text-transform: uppercase; letter-spacing: .6px; color: var(--muted); margin: 14px 0 6px; }
table.headers th, table.headers td { text-align: left; vertical-align: top; padding: 2px 8px 2px 0; font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: 12px; overflow-wrap: anywhere; }
table.headers th { font-weight: 600; white-space: nowrap; }
pre { background: #fff; border: 1px solid var(--line); border-radius: 4px; padding: 8px; margin: 0; max-height: 320px; overflow: auto; white-space: pre-wrap; overflow-wrap: anywhere; font-size: 12px; }
button { font: inherit; padding: 4px 12px; border-radius: 5px; border: 1px solid var(--accent); background: var(--accent); color: #fff; cursor: pointer; }
button:disabled { opacity: .5; cursor: default; }
button.quiet { background: transparent; border-color: transparent; color: var(--muted); font-size: 18px; padding: 0 6px; }
.prose { max-width: 760px; }
.prose h1 { font-size: 24px; }
.prose h2 { font-size: 17px; margin-top: 26px; }
.command { font-size: 13px; }
.live { font-size: 16px; }
.notice { color: var(--bad); }
.key-form { display: flex; gap: 8px; align-items: center; margin-top: 14px; }
.key-form input { font: inherit; padding: 4px 8px; border: 1px solid var(--line); border-radius: 5px; min-width: 260px; }
#tunnels td, #tunnels th { text-align: left; padding: 4px 8px; border-bottom: 1px solid var(--line); }
)css";

const std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">)svg"
    R"svg(<rect width="32" height="32" rx="7" fill="#151a24"/>)svg"
    R"svg(<path d="M7 16h18M19 10l6 6-6 6" stroke="#3ddc84" stroke-width="3" fill="none" )svg"
    R"svg(stroke-linecap="round" stroke-linejoin="round"/></svg>)svg";

}  // namespace brivvo::server
