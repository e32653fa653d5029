// The dashboard of one tunnel: a live feed of its state and of every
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
  let pooled = false;  // more than one link serves the tunnel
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
    showLinks(t.links || []);
    tick();
    showReplay();
  }

  // A pool's links (several clients, or several links of one): shown only
  // when there is more than one; each row of the table then names its link.
  function showLinks(links) {
    pooled = links.length > 1;
    $('links-section').hidden = !pooled;
    const rows = $('link-rows');
    rows.replaceChildren();
    for (const l of links) {
      const row = el('tr', l.state === 'draining' ? 'draining' : '');
      row.append(
          el('td', '', '#' + l.link), el('td', '', l.client), el('td', '', l.state),
          el('td', 'num', String(l.requests)));
      rows.append(row);
    }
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
    if (pooled && x.link) row.querySelector('.method').append(el('span', 'tag', 'link #' + x.link));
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
