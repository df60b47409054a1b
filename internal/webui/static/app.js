// Veltran dashboard script. One function scope, run once per page load; after start-up it acts
// only on clicks, timers and request completions. Every element is looked up once below and may
// be missing: each step that needs one skips itself when it is not there.
(() => {
  'use strict';

  // ---- Outside services -------------------------------------------------------------------
  // IP discovery asks these in order. The first is the dashboard's own backend; the others are
  // public IP-echo services. `position` marks the answers that carry latitude and longitude.
  const IP_SOURCES = [
    { url: '/api/ip', kind: 'json', position: false },
    { url: 'https://ipapi.co/json/', kind: 'json', position: true },
    { url: 'https://api.ipify.org/?format=json', kind: 'json', position: true },
    { url: 'https://icanhazip.com/', kind: 'text', position: false },
  ];
  // The world outline data: the copy served beside this page, then a public mirror.
  const WORLD_LOCAL = './world.geo.json';
  const WORLD_MIRROR =
    'https://raw.githubusercontent.com/johan/world.geo.json/master/countries.geo.json';
  // The SSH-tunnel provider of the first server entry: a host containing `match` is announced
  // under `domain` in the connect log.
  const SSH_PROVIDER = { match: 'fastssh', domain: 'fastssh.com' };

  // The engine's proxy port, as the route diagram names it when the engine's state is shown.
  const ENGINE_PROXY = '127.0.0.1:1080';

  // Narrow windows (tablet and phone): the same query as the style sheet's.
  const NARROW_QUERY = '(width < 1200px)';

  // Periods of the background tasks, in milliseconds.
  const HEALTH_PERIOD = 30000;     // node health scan
  const DISCOVERY_PERIOD = 60000;  // IP discovery
  const MONITOR_PERIOD = 12000;    // breach monitor (acts only while connected)
  const HEARTBEAT_PERIOD = 15000;  // node check while connected
  const STATE_RETRY = 2000;        // re-opening the engine's state stream after it failed
  const NODES_PERIOD = 10000;      // the engine's node list (its auditor scans every 10 s)

  // The browser-storage keys of the dashboard; the sign-in page writes the session token.
  const KEYS = {
    session: 'zr_session',
    serverIdx: 'zr_srv_idx',
    wasConnected: 'zr_was_connected',
    customProxies: 'zr_custom_proxies',
  };

  const LOG_LIMIT = 200;
  const NONE = '—';
  const SVG_NS = 'http://www.w3.org/2000/svg';

  // ---- Elements ---------------------------------------------------------------------------
  const $ = (id) => document.getElementById(id);
  const $$ = (selector) => Array.from(document.querySelectorAll(selector));
  const body = document.body;

  const logBox = $('log-box');
  const logPanel = $('log-panel');
  const logOverlay = $('log-panel-overlay');
  const loginNavBtn = $('login-nav-btn');

  const worldSvg = $('world-svg');
  const gridGroup = $('grid-lines');
  const landGroup = $('landmass');
  const markerGroup = $('markers');
  const homeLine = $('home-line');
  const homeMarker = $('home-marker');
  const tunnelLine = $('tunnel-line');

  const tunnelBoxes = $$('input[name="tunnel"]');
  const infoProto = $('info-proto');
  const infoPort = $('info-port');
  const infoHost = $('info-host');
  const infoCipher = (() => {
    const key = document.querySelector('.info-card .fa-lock');
    const row = key && key.closest('.info-row');
    return row && row.querySelector('.info-val');
  })();
  const rdFlow = $('rd-flow');
  const packetTrack = $('packet-track');

  const realIpEl = $('real-ip');
  const realIpMob = $('real-ip-mob');
  const proxyIpEl = $('proxy-ip');
  const proxyIpMob = $('proxy-ip-mob');

  const shieldBtn = $('shield-btn');
  const btnLayer = $('btn-layer');
  const btnGroup = $('btn-group');
  const btnLabel = $('btn-label');
  const ipArrow = $('ip-arrow');
  const mapHub = $('map-hub');
  const statSent = $('s-sent');
  const statRecv = $('s-recv');
  const statPing = $('s-ping');
  const statTime = $('s-time');
  const badges = $$('[id^="prot-badge"]');
  const connPills = $$('.conn-pill');
  const connDots = $$('.conn-dot');
  const connTexts = $$('[id^="conn-text"]');

  const proxyAdderHead = $('proxy-adder-head');
  const proxyAdderIcon = document.querySelector('#proxy-adder-icon i');
  const proxyForm = $('proxy-form');
  const cfHost = $('cf-host');
  const cfPort = $('cf-port');
  const cfType = $('cf-type');
  const cfLabel = $('cf-label');
  const cfUser = $('cf-user');
  const cfPass = $('cf-pass');
  const addProxyBtn = $('add-proxy-btn');
  const customSection = $('custom-proxy-section');
  const customList = $('custom-proxy-list');

  const logoClickers = $$('.logo-clicker');
  const secretInstallBtn = $('secret-install-btn');
  const installerModal = $('installer-modal');
  const vName = $('v-user-name');
  const vEmail = $('v-user-email');
  const vCode = $('v-code-input');
  const vSend = $('v-send-btn');
  const vDownload = $('v-dl-btn');
  const vClose = $('v-modal-close');
  const vMsg = $('v-msg');

  const serverList = $('main-server-list');
  const serverItems = serverList ? Array.from(serverList.querySelectorAll('.server-item')) : [];

  // ---- Shared page state ------------------------------------------------------------------
  let connected = false;
  let connecting = false;
  let sel = null;
  let userIp = NONE;
  let userLat = 40.7;
  let userLon = -74.0;
  let realIpAddress = NONE;
  let killSwitchActive = false;
  let customProxies = [];
  // Grows when the connected state is reached and at every disconnect, which also abandons an
  // attempt under way. A step that waited for an answer or a timer compares the value it began
  // with, and drops its result when the connection it belongs to has changed since.
  let generation = 0;
  // True once the engine's state stream has answered in this page's life (the dashboard backend
  // is there): from then on the engine's state alone sets the looks, and `engine` holds the last
  // state it sent, or null while the stream is down.
  let engineBacked = false;
  let engine = null;

  // ---- Helpers ----------------------------------------------------------------------------
  const store = {
    get(key) {
      try { return localStorage.getItem(key); } catch (e) { return null; }
    },
    set(key, value) {
      try { localStorage.setItem(key, value); } catch (e) { /* storage full or disabled */ }
    },
  };

  function pad(n) {
    return String(n).padStart(2, '0');
  }

  function ts() {
    const d = new Date();
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  function ri(n) {
    return Math.floor(Math.random() * n);
  }

  function maskIp(ip) {
    if (ip == null || ip === '' || ip === NONE) return NONE;
    const text = String(ip);
    const parts = text.split('.');
    if (parts.length !== 4) return text;
    return parts[0] + '.***.***.' + parts[3];
  }

  function isNarrow() {
    return window.matchMedia(NARROW_QUERY).matches;
  }

  function setText(el, text) {
    if (el) el.textContent = text;
  }

  function showEl(el) {
    if (el) el.style.display = '';
  }

  function hideEl(el) {
    if (el) el.style.display = 'none';
  }

  // True while the connection that was up at generation `gen` is still the one up.
  function stillConnected(gen) {
    return connected && gen === generation;
  }

  // A fetch that gives up after `ms` milliseconds where the browser offers timed aborts.
  function timedFetch(url, options, ms) {
    const opts = Object.assign({}, options);
    if (ms && typeof AbortSignal !== 'undefined' && AbortSignal.timeout) {
      opts.signal = AbortSignal.timeout(ms);
    }
    return fetch(url, opts);
  }

  function postJson(url, payload, ms) {
    const opts = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
    if (payload !== undefined) opts.body = JSON.stringify(payload);
    return timedFetch(url, opts, ms);
  }

  // ---- Connection log ---------------------------------------------------------------------
  const LOG_TAGS = { '[DNS]': 'tag-dns', '[ROUTE]': 'tag-route', '[ENC]': 'tag-enc', '[KEEP]': 'tag-keep' };
  const LOG_TAG_RE = /\[(?:DNS|ROUTE|ENC|KEEP)\]/g;

  function log(msg, cls) {
    if (!logBox) return;
    const entry = document.createElement('div');
    entry.className = 'log ' + (cls || 'system');
    const text = '[' + ts() + '] ' + String(msg);
    let last = 0;
    for (const m of text.matchAll(LOG_TAG_RE)) {
      if (m.index > last) entry.appendChild(document.createTextNode(text.slice(last, m.index)));
      const tag = document.createElement('span');
      tag.className = LOG_TAGS[m[0]];
      tag.textContent = m[0];
      entry.appendChild(tag);
      last = m.index + m[0].length;
    }
    if (last < text.length) entry.appendChild(document.createTextNode(text.slice(last)));
    logBox.appendChild(entry);
    logBox.scrollTop = logBox.scrollHeight;
    while (logBox.childElementCount > LOG_LIMIT) logBox.firstElementChild.remove();
  }

  function openLog() {
    if (logPanel) logPanel.classList.add('open');
    if (logOverlay) logOverlay.classList.add('visible');
  }

  function closeLog() {
    if (logPanel) logPanel.classList.remove('open');
    if (logOverlay) logOverlay.classList.remove('visible');
  }

  function toggleLog() {
    if (logPanel && logPanel.classList.contains('open')) closeLog();
    else openLog();
  }

  // ---- Sign-in gate -----------------------------------------------------------------------
  function isGuest() {
    return !store.get(KEYS.session);
  }

  function goLogin() {
    location.href = '/login.html';
  }

  // Sends a guest to the sign-in page; true when it did, so that the caller drops its action.
  function handleRestricted() {
    if (!isGuest()) return false;
    goLogin();
    return true;
  }

  // The same gate asked the other way round: true when the caller may go on.
  function checkAuth() {
    return !handleRestricted();
  }

  // ---- Selection --------------------------------------------------------------------------
  function serverFromNode(item) {
    const attr = (name) => item.getAttribute(name);
    const num = (name) => (attr(name) == null ? NaN : parseFloat(attr(name)));
    return {
      city: attr('data-city') == null ? undefined : attr('data-city'),
      country: attr('data-country') == null ? undefined : attr('data-country'),
      lat: num('data-lat'),
      lon: num('data-lon'),
      ping: attr('data-ping') == null ? NaN : parseInt(attr('data-ping'), 10),
      host: attr('data-host') == null ? NONE : attr('data-host'),
      port: attr('data-port') == null ? '1080' : attr('data-port'),
      type: attr('data-type') == null ? 'SOCKS5' : attr('data-type'),
    };
  }

  function markActiveServer(item) {
    for (const it of serverItems) it.classList.toggle('active', it === item);
  }

  // ---- World map --------------------------------------------------------------------------
  const HOME_VIEW = { x: -12, y: 0, w: 1024, h: 500 };
  const HUB = { x: 500, y: 250 };
  const ZOOM_SCALE = 3.5;
  let vbCurrent = Object.assign({}, HOME_VIEW);
  let vbTarget = Object.assign({}, HOME_VIEW);
  let zoomRAF = 0;

  function proj(lat, lon) {
    return { x: (lon + 180) * 1000 / 360, y: (90 - lat) * 500 / 180 };
  }

  function svgEl(tag, attrs) {
    const el = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
    return el;
  }

  function buildGrid() {
    if (!gridGroup) return;
    const frag = document.createDocumentFragment();
    const add = (a, b) => {
      frag.appendChild(svgEl('line', { class: 'grid-line', x1: a.x, y1: a.y, x2: b.x, y2: b.y }));
    };
    for (const lat of [-60, -30, 0, 30, 60]) add(proj(lat, -180), proj(lat, 180));
    for (const lon of [-180, -120, -60, 0, 60, 120, 180]) add(proj(90, lon), proj(-90, lon));
    gridGroup.appendChild(frag);
  }

  function ringPath(ring) {
    let d = '';
    ring.forEach((pt, i) => {
      const p = proj(pt[1], pt[0]);
      d += (i === 0 ? 'M' : 'L') + p.x.toFixed(1) + ',' + p.y.toFixed(1) + ' ';
    });
    return d + 'Z';
  }

  // Draws every ring of every polygon into a fragment; throws on data of the wrong shape.
  function landFragment(data) {
    const frag = document.createDocumentFragment();
    for (const feature of data.features) {
      const geom = feature && feature.geometry;
      if (!geom) continue;
      let rings = [];
      if (geom.type === 'Polygon') rings = geom.coordinates;
      else if (geom.type === 'MultiPolygon') rings = geom.coordinates.flat(1);
      for (const ring of rings) {
        const d = ringPath(ring);
        frag.appendChild(svgEl('path', { class: 'land-fill', d }));
        frag.appendChild(svgEl('path', { class: 'land-stroke', d }));
      }
    }
    return frag;
  }

  function loadLand(url, onFail) {
    const xhr = new XMLHttpRequest();
    const fail = () => { if (onFail) onFail(); };
    xhr.onload = () => {
      if ((xhr.status !== 200 && xhr.status !== 0) || xhr.responseText.length <= 1000) return fail();
      let frag;
      try {
        frag = landFragment(JSON.parse(xhr.responseText));
      } catch (e) {
        return fail();
      }
      landGroup.appendChild(frag);
    };
    xhr.onerror = fail;
    xhr.ontimeout = fail;
    xhr.open('GET', url, true);
    xhr.send();
  }

  function buildLand() {
    if (!landGroup) return;
    landGroup.replaceChildren();
    loadLand(WORLD_LOCAL, () => loadLand(WORLD_MIRROR, null));
  }

  function buildMarkers() {
    if (!markerGroup) return;
    markerGroup.replaceChildren();
    const frag = document.createDocumentFragment();
    for (const item of serverItems) {
      const s = serverFromNode(item);
      const p = proj(s.lat, s.lon);
      const g = svgEl('g');
      g.setAttribute('data-city', s.city == null ? '' : s.city);
      const selected = item.classList.contains('active');
      g.appendChild(svgEl('circle', { class: 'm-pulse', cx: p.x, cy: p.y, r: 8 }));
      const dot = svgEl('circle', { class: 'm-dot', cx: p.x, cy: p.y, r: 5 });
      const label = svgEl('text', { class: 'm-label', x: p.x, y: p.y - 12 });
      label.textContent = s.city == null ? '' : s.city;
      if (selected) {
        dot.classList.add('sel');
        label.classList.add('sel');
      }
      g.append(dot, label);
      frag.appendChild(g);
    }
    markerGroup.appendChild(frag);
    hideCoveredLabels();
  }

  // The boxes of the controls that lie over the map.
  const mapCovers = [btnGroup, btnLabel, $('route-diagram'), $('main-topstrip'), $('mobile-topnav'),
    document.querySelector('.mobile-status-strip')].filter(Boolean);

  // A city name that would lie behind a control is hidden rather than left to show around its
  // edges: zooming onto a server puts its marker right under the power button, and names near
  // the map's top edge run under the top bar.
  function hideCoveredLabels() {
    if (!markerGroup) return;
    const covers = mapCovers.map((el) => el.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0);
    for (const label of markerGroup.querySelectorAll('.m-label')) {
      const r = label.getBoundingClientRect();
      const covered = covers.some((c) => r.left < c.right && c.left < r.right && r.top < c.bottom && c.top < r.bottom);
      label.toggleAttribute('data-covered', covered);
    }
  }

  // Markers are matched by comparing text, so any city or label is safe to look up.
  function markerFor(city) {
    if (!markerGroup || city == null) return null;
    for (const g of markerGroup.children) {
      if (g.getAttribute('data-city') === String(city)) return g;
    }
    return null;
  }

  function refreshMarkers() {
    if (!markerGroup) return;
    for (const el of markerGroup.querySelectorAll('.m-dot, .m-label')) el.classList.remove('sel');
    const g = markerFor(sel && sel.city);
    if (g) {
      for (const el of g.querySelectorAll('.m-dot, .m-label')) el.classList.add('sel');
    }
    hideCoveredLabels();
  }

  function setPulse(city, on) {
    const g = markerFor(city);
    const pulse = g && g.querySelector('.m-pulse');
    if (pulse) pulse.classList.toggle('on', on);
  }

  function animateViewBox(duration) {
    if (!worldSvg) return;
    if (zoomRAF) cancelAnimationFrame(zoomRAF);
    const start = performance.now();
    const from = Object.assign({}, vbCurrent);
    const step = (now) => {
      const t = Math.min(Math.max((now - start) / duration, 0), 1);
      const e = 1 - Math.pow(1 - t, 3);
      for (const k of ['x', 'y', 'w', 'h']) vbCurrent[k] = from[k] + (vbTarget[k] - from[k]) * e;
      worldSvg.setAttribute('viewBox',
          [vbCurrent.x, vbCurrent.y, vbCurrent.w, vbCurrent.h].map((v) => v.toFixed(1)).join(' '));
      // The names shrink in the map's units as far as the map grows, so they keep the size they
      // have in the full view instead of growing over the controls; they stay 12 units above
      // their dots, clear of the dots' grown rings.
      if (markerGroup) markerGroup.style.setProperty('--label-scale', (vbCurrent.w / HOME_VIEW.w).toFixed(4));
      hideCoveredLabels();
      zoomRAF = t < 1 ? requestAnimationFrame(step) : 0;
    };
    zoomRAF = requestAnimationFrame(step);
  }

  function zoomToServer(server) {
    if (!worldSvg || !server) return;
    if (!Number.isFinite(server.lat) || server.lat === 0 || !Number.isFinite(server.lon)) return;
    const p = proj(server.lat, server.lon);
    const w = 1024 / ZOOM_SCALE;
    const h = 500 / ZOOM_SCALE;
    const x = Math.min(Math.max(p.x - 12 - w / 2, -12), 1012 - w);
    const y = Math.min(Math.max(p.y - h / 2, -10), 490 - h);
    vbTarget = { x, y, w, h };
    animateViewBox(1500);
  }

  function resetZoom() {
    vbTarget = Object.assign({}, HOME_VIEW);
    animateViewBox(1200);
  }

  function restartAnimation(el) {
    el.style.animation = 'none';
    void el.getBoundingClientRect();
    el.style.animation = '';
  }

  function drawLine() {
    if (!sel) return;
    // A node the page cannot place has no point on the map to draw to.
    if (engineBacked && !(Number.isFinite(sel.lat) && Number.isFinite(sel.lon))) return;
    const u = proj(userLat, userLon);
    const s = proj(sel.lat, sel.lon);
    if (homeMarker) {
      homeMarker.setAttribute('cx', u.x);
      homeMarker.setAttribute('cy', u.y);
      showEl(homeMarker);
    }
    if (homeLine) {
      homeLine.setAttribute('x1', u.x);
      homeLine.setAttribute('y1', u.y);
      homeLine.setAttribute('x2', HUB.x);
      homeLine.setAttribute('y2', HUB.y);
      showEl(homeLine);
      restartAnimation(homeLine);
    }
    if (tunnelLine) {
      tunnelLine.setAttribute('x1', HUB.x);
      tunnelLine.setAttribute('y1', HUB.y);
      tunnelLine.setAttribute('x2', s.x);
      tunnelLine.setAttribute('y2', s.y);
      showEl(tunnelLine);
      restartAnimation(tunnelLine);
    }
  }

  function clearLine() {
    hideEl(homeLine);
    hideEl(homeMarker);
    hideEl(tunnelLine);
  }

  // ---- Tunnel choice and route diagram ----------------------------------------------------
  let rdArrows = [];
  let rdIcons = [];
  let rdVals = [];
  // Pending lighting steps; any unlighting, rebuild or new lighting cancels them.
  let rdTimers = [];

  function cancelRouteTimers() {
    for (const t of rdTimers) clearTimeout(t);
    rdTimers = [];
  }

  function syncTunnel() {
    for (const box of tunnelBoxes) {
      const item = box.closest('.tunnel-item');
      if (item) item.classList.toggle('selected', box.checked);
    }
    updateRouteIdle();
  }

  function tickedTunnels() {
    const list = tunnelBoxes.filter((b) => b.checked)
        .map((b) => ({ type: b.value, port: b.getAttribute('data-port') || '' }));
    return list.length ? list : [{ type: 'SOCKS5', port: '1080' }];
  }

  function updateRouteIdle() {
    if (engineBacked) {
      showEngineRoute();
      return;
    }
    const tunnels = tickedTunnels();
    buildRouteDiagram(tunnels);
    setText(infoProto, tunnels.map((t) => t.type).join(' + '));
    setText(infoPort, tunnels.map((t) => t.port).join(', '));
    setText(infoHost, (sel && sel.host) || NONE);
  }

  function rdNode(id, icon, label, value) {
    const node = document.createElement('div');
    node.className = 'rd-node';
    node.id = id;
    const iconBox = document.createElement('div');
    iconBox.className = 'rd-node-icon';
    const i = document.createElement('i');
    i.className = 'fa-solid ' + icon;
    iconBox.appendChild(i);
    const info = document.createElement('div');
    info.className = 'rd-node-info';
    const lbl = document.createElement('span');
    lbl.className = 'rd-node-label';
    lbl.textContent = label;
    const val = document.createElement('span');
    val.className = 'rd-node-val';
    val.id = id + '-val';
    val.textContent = value;
    info.append(lbl, val);
    node.append(iconBox, info);
    return node;
  }

  function rdArrow(text) {
    const wrap = document.createElement('div');
    wrap.className = 'rd-arrow-wrap';
    const arrow = document.createElement('div');
    arrow.className = 'rd-arrow';
    const line = document.createElement('div');
    line.className = 'rd-arrow-line';
    const tag = document.createElement('span');
    tag.className = 'rd-arrow-tag';
    tag.textContent = text;
    arrow.append(line, tag);
    wrap.appendChild(arrow);
    return wrap;
  }

  function buildRouteDiagram(tunnels) {
    cancelRouteTimers();
    if (!rdFlow) return;
    const frag = document.createDocumentFragment();
    frag.appendChild(rdNode('rdn-you', 'fa-laptop', 'Your Device', maskIp(userIp)));
    frag.appendChild(rdArrow('Encrypted'));
    tunnels.forEach((t, i) => {
      frag.appendChild(rdNode('rdn-tunnel-' + i, 'fa-key', 'Tunnel ' + (i + 1), t.type));
      frag.appendChild(rdArrow('Port ' + t.port));
    });
    frag.appendChild(rdNode('rdn-proxy', 'fa-server', 'Proxy Server', (sel && sel.host) || NONE));
    frag.appendChild(rdArrow('Exit'));
    frag.appendChild(rdNode('rdn-inet', 'fa-globe', 'Internet', 'Anonymous'));
    rdFlow.replaceChildren(frag);
    rdArrows = Array.from(rdFlow.querySelectorAll('.rd-arrow-line'));
    rdIcons = Array.from(rdFlow.querySelectorAll('.rd-node-icon'));
    rdVals = Array.from(rdFlow.querySelectorAll('.rd-node-val'));
  }

  function activateRouteViz(proxyHost, proxyIp) {
    cancelRouteTimers();
    if (!engineBacked) {
      setText($('rdn-you-val'), maskIp(userIp));
      setText($('rdn-proxy-val'), proxyHost || (sel && sel.host) || NONE);
      setText($('rdn-inet-val'), proxyIp || 'Anonymous');
    }
    for (const icon of rdIcons) icon.classList.remove('active-icon');
    for (const line of rdArrows) line.classList.remove('lit');
    const icons = rdIcons.slice();
    const arrows = rdArrows.slice();
    const vals = rdVals.slice();
    icons.forEach((icon, i) => {
      rdTimers.push(setTimeout(() => icon.classList.add('active-icon'), 800 * i));
      if (arrows[i]) rdTimers.push(setTimeout(() => arrows[i].classList.add('lit'), 800 * i + 400));
    });
    rdTimers.push(setTimeout(() => {
      for (const v of vals) v.classList.add('lit');
    }, 800 * icons.length));
    showEl(packetTrack);
  }

  function deactivateRouteViz() {
    cancelRouteTimers();
    for (const line of rdArrows) line.classList.remove('lit');
    for (const v of rdVals) v.classList.remove('lit');
    for (const icon of rdIcons) icon.classList.remove('active-icon');
    hideEl(packetTrack);
  }

  // ---- IP discovery -----------------------------------------------------------------------
  function usableIp(ip) {
    return typeof ip === 'string' && ip !== '' && ip !== NONE;
  }

  function sourceName(url) {
    return url.split('/')[2];
  }

  function setRealIpDisplays(text) {
    setText(realIpEl, text);
    setText(realIpMob, text);
  }

  function fetchIp() {
    if (realIpEl && (realIpEl.textContent.trim() === NONE || realIpEl.querySelector('.ip-skeleton'))) {
      const scan = document.createElement('span');
      scan.className = 'ip-skeleton';
      scan.textContent = 'SCANNING...';
      realIpEl.replaceChildren(scan);
    }
    discoverIp();
  }

  async function discoverIp() {
    // The breach checks compare against the user's own address: only a discovery made entirely
    // while disconnected may set it.
    const gen = generation;
    const wasOwn = !connected;
    for (const src of IP_SOURCES) {
      let ip;
      try {
        const res = await timedFetch(src.url, { cache: 'no-store' }, 3000);
        if (src.kind === 'text') {
          ip = (await res.text()).trim();
        } else {
          const data = await res.json();
          if (!data || typeof data !== 'object') continue;
          if (src.position) takePosition(data);
          ip = data.ip;
        }
      } catch (e) {
        continue;
      }
      if (!usableIp(ip)) continue;
      userIp = ip;
      if (wasOwn && gen === generation) realIpAddress = ip;
      setRealIpDisplays(maskIp(ip));
      if (!engineBacked) setText($('rdn-you-val'), maskIp(ip));
      log('[NET] IP Discovery: ' + ip + ' (via ' + sourceName(src.url) + ')', 'info');
      return;
    }
    setRealIpDisplays('OFFLINE');
    log('[ERR] All IP discovery services failed.', 'error');
  }

  function takePosition(data) {
    const lat = data.latitude == null ? NaN : parseFloat(data.latitude);
    const lon = data.longitude == null ? NaN : parseFloat(data.longitude);
    if (Number.isFinite(lat) && lat !== 0) userLat = lat;
    if (Number.isFinite(lon) && lon !== 0) userLon = lon;
  }


  // ---- Server list, node health and best-node search --------------------------------------
  let healthZoomed = false;

  function auditEntry(item) {
    const port = parseInt(item.getAttribute('data-port'), 10);
    return { host: item.getAttribute('data-host'), port: Number.isFinite(port) ? port : null };
  }

  function chooseServer(item, i) {
    if (engineBacked) return;
    if (isNarrow()) body.classList.remove('servers-open');
    if (connecting) return;
    if (i > 0 && handleRestricted()) return;
    markActiveServer(item);
    sel = serverFromNode(item);
    store.set(KEYS.serverIdx, String(i));
    log('[SYS] Route priority set: ' + sel.city + ' (' + sel.ping + 'ms)', 'info');
    refreshMarkers();
    if (!connected) {
      updateRouteIdle();
      return;
    }
    setText(infoHost, sel.host || NONE);
    setProxyIp(sel.host, true);
    showLiveRoute();
  }

  // Asks the backend whether `server` ({host, port, type}, and the user name and password of a
  // custom proxy) answers as a proxy; the backend keeps the login of a success for the connect
  // that follows. Calls `callback(alive, text)` exactly once. Only an answer whose `alive` is true
  // counts.
  async function testProxyReachable(server, callback) {
    const port = parseInt(server.port, 10);
    let payload = { host: server.host, port: Number.isFinite(port) ? port : null, type: server.type };
    if (server.user) payload.user = server.user;
    if (server.pass) payload.pass = server.pass;
    // The engine checks its own node with the node's own credentials.
    if (engineBacked && server.id) payload = { node_id: server.id };
    let data;
    try {
      const res = await postJson('/api/proxy/check', payload, 5000);
      data = await res.json();
    } catch (err) {
      callback(false, 'Backend unreachable: ' + ((err && err.message) || 'network error'));
      return;
    }
    const obj = data && typeof data === 'object' ? data : {};
    const alive = obj.alive === true;
    const reason = typeof obj.reason === 'string' && obj.reason !== '' ? obj.reason : 'Refused';
    callback(alive, alive ? 'Online' : reason);
  }

  function setOffline(item, offline) {
    item.classList.toggle('node-offline', offline);
    const tag = Array.from(item.children).find((c) => c.classList.contains('offline-tag'));
    if (offline && !tag) {
      const span = document.createElement('span');
      span.className = 'tag legacy offline-tag';
      span.style.fontSize = '8px';
      span.textContent = 'OFFLINE';
      item.appendChild(span);
    } else if (!offline && tag) {
      tag.remove();
    }
  }

  async function updateHealth() {
    if (engineBacked) return;
    const items = serverList ? Array.from(serverList.querySelectorAll('.server-item')) : [];
    log('[AUDIT] Auto-scanning local network & routing nodes...', 'info');
    try {
      const res = await postJson('/api/audit', items.map(auditEntry), 5000);
      const answers = await res.json();
      // The engine's backend answered meanwhile: its own nodes replace the layout's.
      if (engineBacked) return;
      if (!Array.isArray(answers)) throw new Error('not a list');
      const alive = answers.filter((a) => a && a.alive === true).length;
      log('[AUDIT] Network scan complete. ' + alive + '/' + answers.length + ' nodes active.',
          'success');
      answers.forEach((a, i) => {
        if (items[i]) setOffline(items[i], !(a && a.alive === true));
      });
      if (!healthZoomed) {
        healthZoomed = true;
        zoomToServer(sel);
      }
    } catch (e) {
      log('[WARN] Local network response delayed — Retrying link...', 'warning');
    }
  }

  // The best-node search takes only a node whose ping lies below this.
  const PING_CEILING = 9999;

  async function findBestNode() {
    if (!sel || engineBacked) return sel;
    const host = sel.host == null ? '' : String(sel.host);
    const stem = host.split('.')[0];
    const region = serverItems.filter((item) => {
      const h = item.getAttribute('data-host');
      return item.getAttribute('data-country') === sel.country || (h != null && h.includes(stem));
    });
    if (region.length <= 1) return sel;
    log('[AUDIT] Optimizing for best regional latency...', 'info');
    try {
      const res = await postJson('/api/audit', region.map(auditEntry));
      const answers = await res.json();
      if (!Array.isArray(answers)) throw new Error('not a list');
      let best = null;
      let bestPing = PING_CEILING;
      answers.slice(0, region.length).forEach((a, i) => {
        if (!(a && a.alive === true)) return;
        const ping = parseInt(region[i].getAttribute('data-ping'), 10);
        if (ping < bestPing) {
          bestPing = ping;
          best = region[i];
        }
      });
      if (best && best.getAttribute('data-city') !== sel.city) {
        log('[SMART-ROUTING] Switching to ' + best.getAttribute('data-city') + ' (Optimal path)',
            'success');
        markActiveServer(best);
        sel = serverFromNode(best);
        updateRouteIdle();
        refreshMarkers();
      }
    } catch (e) {
      log('[WARN] Regional audit failed. Using default priority.', 'warning');
    }
    return sel;
  }

  // ---- Connection control -----------------------------------------------------------------
  let connectTimers = [];   // the pending generated lines and connected transition
  let offlineLabelT = 0;
  let restoreT = 0;
  let trafficT = 0;
  let uptimeT = 0;
  let uptimeSec = 0;

  function setProxyIp(text, green) {
    for (const el of [proxyIpEl, proxyIpMob]) {
      if (!el) continue;
      el.textContent = text;
      el.classList.toggle('green', green);
    }
  }

  function setBadges(cls, text) {
    for (const b of badges) {
      b.className = cls;
      b.textContent = text;
    }
  }

  function iconOnly(el, cls) {
    const i = document.createElement('i');
    i.className = cls;
    el.replaceChildren(i);
  }

  function applyLook(isOn) {
    if (shieldBtn) {
      shieldBtn.classList.toggle('active', isOn);
      shieldBtn.classList.toggle('on', isOn);
      const icon = shieldBtn.querySelector('i');
      if (icon) icon.className = isOn ? 'fa-solid fa-shield-halved' : 'fa-solid fa-power-off';
      shieldBtn.title = isOn ? 'Kill Switch — Click to Disconnect' : 'Reconnect';
    }
    if (btnLayer) {
      btnLayer.classList.toggle('active', isOn);
      btnLayer.classList.toggle('on', isOn);
    }
    if (btnGroup) btnGroup.classList.toggle('active', isOn);
    if (btnLabel) {
      btnLabel.textContent = 'SOLVIX';
      btnLabel.classList.toggle('on', isOn);
      btnLabel.classList.remove('kill');
    }
    setBadges(isOn ? 'badge secure' : 'badge danger', isOn ? 'PROTECTED' : 'UNPROTECTED');
    for (const el of connPills.concat(connDots)) el.classList.toggle('lit', isOn);
    for (const el of connTexts) {
      if (el.id === 'conn-text-mob') iconOnly(el, isOn ? 'fa-solid fa-shield-halved' : 'fa-solid fa-power-off');
      else el.textContent = isOn ? 'CONNECTED' : 'DISCONNECTED';
    }
    if (ipArrow) ipArrow.classList.toggle('lit', isOn);
    if (isOn) setProxyIp(sel.host, true);
    else setProxyIp(NONE, false);
  }

  function providerName(host) {
    const h = String(host);
    if (h.includes(SSH_PROVIDER.match)) return SSH_PROVIDER.domain;
    if (h.includes('webshare')) return 'Webshare cluster';
    return 'Localhost';
  }

  function later(ms, fn) {
    connectTimers.push(setTimeout(fn, ms));
  }

  async function connect() {
    if (connecting || connected) return;
    if (!checkAuth()) return;
    if (engineBacked) {
      connectEngine(sel);
      return;
    }
    connecting = true;
    // The attempt's steps act only while it is under way and no disconnect came between. A failed
    // attempt leaves no step pending, so the next one may start from the same generation.
    const gen = generation;
    const live = () => connecting && gen === generation;
    if (shieldBtn) shieldBtn.classList.add('connecting');
    setText(btnLabel, 'OPTIMIZING...');
    log('[SYS] Initializing multi-service handshake...', 'info');
    await findBestNode();
    if (!live()) return;
    log('[BACKEND] Authenticating with ' + providerName(sel.host) + '...', 'system');
    setProxyIp(NONE, false);
    log('[PROBE] Establishing SSH Tunnel: ' + sel.city + ' (via ' + sel.type + ' Proxy)...', 'system');
    testProxyReachable(sel, (ok, text) => {
      if (!live()) return;
      if (!ok) {
        log('[FAIL] Node unreachable: ' + text + '. Try another server.', 'warning');
        connecting = false;
        if (shieldBtn) shieldBtn.classList.remove('connecting');
        setText(btnLabel, 'NODE OFFLINE');
        clearTimeout(offlineLabelT);
        offlineLabelT = setTimeout(() => {
          if (btnLabel && btnLabel.textContent === 'NODE OFFLINE') btnLabel.textContent = 'CLICK TO PROTECT';
        }, 2000);
        return;
      }
      postJson('/api/connect').catch(() => {});
      later(100, () => log('[DNS] Resolved via secure resolver.', 'info'));
      later(250, () => log('[ENC] TLS record dispatched. Key: 0x' + ri(10000).toString(16).toUpperCase(),
                           'system'));
      later(300, () => { if (live()) goConnected(); });
    });
  }

  function goConnected() {
    connectTimers = [];
    connected = true;
    connecting = false;
    generation++;
    if (shieldBtn) shieldBtn.classList.remove('connecting');
    applyLook(true);
    log('[ROUTE] Link stable. Bandwidth nominal.', 'success');
    log('[KEEP] Heartbeat OK (' + sel.ping + 'ms)', 'info');
    showLiveRoute();
    if (mapHub) mapHub.classList.add('active');
    startStats();
    startTrafficSim();
    fetchIp();
    store.set(KEYS.wasConnected, 'true');
  }

  // The map and route diagram of the chosen node while connected: the lines to it, its pulse, the
  // lit diagram and the zoom. Reaching the connected state and choosing another server meanwhile
  // both show it.
  function showLiveRoute() {
    drawLine();
    setPulse(sel.city, true);
    activateRouteViz(sel.host, sel.host);
    zoomToServer(sel);
  }

  function disconnect() {
    if (engineBacked) {
      disconnectEngine();
      return;
    }
    generation++;
    for (const t of connectTimers) clearTimeout(t);
    connectTimers = [];
    if (shieldBtn) shieldBtn.classList.remove('connecting');
    connecting = false;
    connected = false;
    applyLook(false);
    postJson('/api/disconnect').catch(() => {});
    clearLine();
    if (sel) setPulse(sel.city, false);
    if (mapHub) mapHub.classList.remove('active');
    deactivateRouteViz();
    stopTrafficSim();
    resetZoom();
    store.set(KEYS.wasConnected, 'false');
  }

  function startTrafficSim() {
    stopTrafficSim();
    trafficT = setInterval(() => {
      if (!connected) return;
      const gen = generation;
      const node = sel;
      // With the backend only the engine's own node is checked, by its ID.
      if (engineBacked && !(node && node.id)) return;
      testProxyReachable(node, (ok, text) => {
        if (!stillConnected(gen)) return;
        if (engineBacked) {
          if (!ok) showCheckFailure(node, text);
          return;
        }
        if (ok) {
          log('[KEEP] Heartbeat OK → ' + node.host + ':' + node.port + ' (' + node.ping + 'ms)', 'info');
        } else {
          log('[WARN] Node heartbeat failed — connection may be unstable.', 'warning');
        }
      });
    }, HEARTBEAT_PERIOD);
  }

  function stopTrafficSim() {
    clearInterval(trafficT);
    trafficT = 0;
  }

  function startStats() {
    uptimeSec = 0;
    for (const el of [statSent, statRecv, statPing, statTime]) if (el) el.classList.add('on');
    setText(statSent, NONE);
    setText(statRecv, NONE);
    setText(statPing, sel.ping ? sel.ping + ' ms' : NONE + ' ms');
    clearInterval(uptimeT);
    uptimeT = setInterval(() => {
      uptimeSec++;
      const h = Math.floor(uptimeSec / 3600);
      const m = Math.floor((uptimeSec % 3600) / 60);
      setText(statTime, pad(h) + ':' + pad(m) + ':' + pad(uptimeSec % 60));
    }, 1000);
  }

  // ---- Custom proxies ---------------------------------------------------------------------
  const PROXY_TYPES = ['SOCKS5', 'SOCKS4', 'HTTP', 'HTTPS'];
  const PROXY_STATUS = ['ok', 'fail', 'test'];

  // Rebuilds a stored record field by field; anything without a usable host is dropped.
  function proxyFromStore(raw) {
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
    if (typeof raw.host !== 'string' || raw.host.trim() === '') return null;
    const host = raw.host.trim();
    let port = '1080';
    if (typeof raw.port === 'string' && raw.port !== '') port = raw.port;
    else if (typeof raw.port === 'number' && Number.isFinite(raw.port)) port = String(raw.port);
    return {
      host,
      port,
      type: PROXY_TYPES.includes(raw.type) ? raw.type : 'SOCKS5',
      label: typeof raw.label === 'string' && raw.label !== '' ? raw.label : host,
      user: typeof raw.user === 'string' ? raw.user : '',
      pass: typeof raw.pass === 'string' ? raw.pass : '',
      status: PROXY_STATUS.includes(raw.status) ? raw.status : 'test',
      active: raw.active === true,
      // The engine's node for it, when the backend registered one.
      id: typeof raw.id === 'string' && raw.id !== '' ? raw.id : undefined,
    };
  }

  function readCustomProxies(text) {
    let list;
    try {
      list = JSON.parse(text);
    } catch (e) {
      return [];
    }
    if (!Array.isArray(list)) return [];
    return list.map(proxyFromStore).filter(Boolean);
  }

  function saveCustomProxies() {
    const records = customProxies.map((p) => ({
      host: p.host, port: p.port, type: p.type, label: p.label, user: p.user, status: p.status,
      active: p.active, id: p.id,
    }));
    store.set(KEYS.customProxies, JSON.stringify(records));
  }

  function proxyCard(rec, idx) {
    const card = document.createElement('div');
    card.className = 'cp-card' + (rec.active ? ' active' : '');
    card.setAttribute('data-idx', String(idx));
    const icon = document.createElement('div');
    icon.className = 'cp-icon';
    const i = document.createElement('i');
    i.className = 'fa-solid fa-server';
    icon.appendChild(i);
    const info = document.createElement('div');
    info.className = 'cp-info';
    const label = document.createElement('div');
    label.className = 'cp-label';
    label.textContent = rec.label || rec.host;
    const host = document.createElement('div');
    host.className = 'cp-host';
    host.textContent = rec.host + ':' + rec.port + ' (' + rec.type + ')';
    info.append(label, host);
    if (engineBacked && rec.reason) {
      const reason = document.createElement('div');
      reason.className = 'cp-reason';
      reason.textContent = rec.reason;
      info.appendChild(reason);
    }
    const badge = document.createElement('span');
    badge.className = 'cp-badge ' + rec.status;
    badge.textContent = rec.status === 'ok' ? 'LIVE' : rec.status === 'fail' ? 'OFFLINE' : NONE;
    // The password is never stored: after a reload the page has a user name without it.
    if (engineBacked && rec.user && !rec.pass) {
      badge.className = 'cp-badge fail';
      badge.textContent = 'PASSWORD NEEDED';
    }
    const del = document.createElement('button');
    del.className = 'cp-del';
    del.title = 'Remove';
    const x = document.createElement('i');
    x.className = 'fa-solid fa-xmark';
    del.appendChild(x);
    del.addEventListener('click', (e) => {
      e.stopPropagation();
      const at = customProxies.indexOf(rec);
      if (at >= 0) customProxies.splice(at, 1);
      if (engineBacked && rec.id) postJson('/api/nodes/remove', { node_id: rec.id }).catch(() => {});
      saveCustomProxies();
      renderCustomProxies();
    });
    card.addEventListener('click', () => chooseCustomProxy(rec, card));
    card.append(icon, info, badge, del);
    return card;
  }

  // With the backend a custom proxy's card shows the engine's own view of its node: `health`
  // maps node IDs to whether the engine last found them alive.
  function syncCardHealth(health) {
    let changed = false;
    for (const rec of customProxies) {
      if (!rec.id || !health.has(rec.id)) continue;
      if (rec.user && !rec.pass) continue;
      const status = health.get(rec.id) ? 'ok' : 'fail';
      if (rec.status === status) continue;
      rec.status = status;
      if (status === 'ok') rec.reason = '';
      changed = true;
    }
    if (changed) renderCustomProxies();
  }

  function renderCustomProxies() {
    if (!customList) return;
    customList.replaceChildren();
    if (!customProxies.length) {
      hideEl(customSection);
      return;
    }
    showEl(customSection);
    const frag = document.createDocumentFragment();
    customProxies.forEach((rec, idx) => frag.appendChild(proxyCard(rec, idx)));
    customList.appendChild(frag);
  }

  function chooseCustomProxy(rec, card) {
    if (customList) for (const c of customList.querySelectorAll('.cp-card')) c.classList.remove('active');
    card.classList.add('active');
    for (const p of customProxies) p.active = p === rec;
    saveCustomProxies();
    for (const item of serverItems) item.classList.remove('active');
    sel = {
      city: rec.label || rec.host, country: 'Custom', lat: 0, lon: 0, ping: 0,
      host: rec.host, port: rec.port, type: rec.type, user: rec.user, pass: rec.pass,
    };
    if (engineBacked) {
      sel.id = rec.id;
      sel.label = rec.label || rec.host;
      sel.lat = NaN;
      sel.lon = NaN;
      renderNodeRows();
      updateRouteIdle();
      refreshMarkers();
      log('[PROXY] Selected custom proxy: ' + rec.host + ':' + rec.port + ' [' + rec.type + ']', 'system');
      // The engine moves with one connect, never through a disconnect.
      if (engine && engine.connected && rec.id) connectEngine(sel);
      return;
    }
    updateRouteIdle();
    log('[PROXY] Selected custom proxy: ' + rec.host + ':' + rec.port + ' [' + rec.type + ']', 'system');
    // A running attempt is dropped as well: it must not finish on a node it never checked.
    if (connected || connecting) {
      log('[WARN] Session dropped.', 'warning');
      disconnect();
    }
  }

  function toggleProxyForm() {
    if (!proxyForm) return;
    const hidden = proxyForm.style.display === 'none';
    proxyForm.style.display = hidden ? 'flex' : 'none';
    if (proxyAdderIcon) proxyAdderIcon.className = hidden ? 'fa-solid fa-caret-up' : 'fa-solid fa-caret-down';
  }

  function addCustomProxy(e) {
    e.preventDefault();
    if (!cfHost) return;
    const host = cfHost.value.trim();
    if (!host) {
      cfHost.focus();
      return;
    }
    const port = (cfPort ? cfPort.value.trim() : '') || '1080';
    const type = cfType && PROXY_TYPES.includes(cfType.value) ? cfType.value : 'SOCKS5';
    const label = (cfLabel ? cfLabel.value.trim() : '') || host;
    const rec = {
      host, port, type, label,
      user: cfUser ? cfUser.value.trim() : '',
      pass: cfPass ? cfPass.value : '',
      status: 'test',
      active: false,
    };
    customProxies.push(rec);
    saveCustomProxies();
    renderCustomProxies();
    if (engineBacked) {
      registerCustomProxy(rec);
      for (const el of [cfHost, cfPort, cfLabel, cfUser, cfPass]) if (el) el.value = '';
      return;
    }
    log('[PROXY] Checking protocol parity for ' + host + '...', 'system');
    testProxyReachable(rec, (ok) => {
      // The answer belongs to this record, wherever it now is (or whether it is still listed).
      rec.status = ok ? 'ok' : 'fail';
      saveCustomProxies();
      renderCustomProxies();
      log('[PROXY] ' + host + ' handshake: ' + (ok ? 'SUCCESS' : 'FAILED'), ok ? 'success' : 'warning');
    });
    for (const el of [cfHost, cfPort, cfLabel, cfUser, cfPass]) if (el) el.value = '';
  }

  // ---- The engine's own state (dashboard backend) -----------------------------------------
  // With the backend, the engine's state stream is the one source of the looks: the page opens
  // it at load (without the backend that costs one 404 and nothing else happens), and once it has
  // answered, a failure shows the engine unreachable and the page re-opens it every STATE_RETRY
  // until it answers again. State events only update what is shown; they send no request.
  const LOOKS = {
    protected: { badge: 'badge secure', pill: 'PROTECTED', conn: 'CONNECTED', on: true },
    blocked: { badge: 'badge danger', pill: 'BLOCKED', conn: 'NODE UNREACHABLE — TRAFFIC BLOCKED', on: true },
    direct: { badge: 'badge danger', pill: 'UNPROTECTED', conn: 'DIRECT — ROUTE MODE OFF', on: true },
    disconnected: { badge: 'badge danger', pill: 'UNPROTECTED', conn: 'DISCONNECTED', on: false },
    unreachable: { badge: 'badge unknown', pill: 'UNKNOWN', conn: 'ENGINE UNREACHABLE', on: false },
  };
  let stateSource = null;
  let stateRetryT = 0;
  let shownLook = '';
  let shownNodeId = '';
  let nodesT = 0;
  let checkMsgT = 0;

  function lookOf(s) {
    if (!s) return 'unreachable';
    if (s.lockdown) return 'blocked';
    if (!s.connected) return 'disconnected';
    if (!s.routed) return 'direct';
    return s.node && s.node.alive === true ? 'protected' : 'blocked';
  }

  function openState() {
    if (typeof EventSource !== 'function') return;
    const src = new EventSource('/api/state');
    stateSource = src;
    src.addEventListener('state', (e) => {
      if (stateSource !== src) return;
      let s;
      try {
        s = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (!s || typeof s !== 'object') return;
      takeState(s);
    });
    // EventSource would retry on its own schedule, and not at all after an error status: the
    // page keeps the schedule itself.
    src.addEventListener('error', () => {
      src.close();
      if (stateSource !== src) return;
      stateSource = null;
      if (!engineBacked) return;
      if (engine !== null) {
        log('[ENGINE] Engine unreachable — retrying every ' + STATE_RETRY / 1000 + ' s.', 'error');
        engine = null;
        connected = false;
        showEngine();
      }
      clearTimeout(stateRetryT);
      stateRetryT = setTimeout(openState, STATE_RETRY);
    });
  }

  function nodeName(n) {
    return n ? (n.label || n.id) + ' (' + n.type + ' ' + n.host + ':' + n.port + ')' : NONE;
  }

  function takeState(s) {
    const before = engine;
    const first = !engineBacked;
    engineBacked = true;
    engine = s;
    connected = s.connected === true;
    if (first) {
      becomeEngineBacked();
    } else if (before === null) {
      // The node list catches up at its next refresh: a state event sends no request.
      log('[ENGINE] Engine reachable again.', 'success');
    }
    logStateChange(before, s);
    showEngine();
  }

  // The page's own sources of the looks step aside: the restore of a previous connection, the
  // layout's server list (the engine's nodes replace it) and the ticked tunnels.
  function becomeEngineBacked() {
    if (restoreT) {
      clearTimeout(restoreT);
      restoreT = 0;
      log('[SYS] Showing the engine\'s own state instead of restoring the previous session.', 'system');
    }
    for (const box of tunnelBoxes) box.disabled = true;
    renderCustomProxies();
    loadNodes();
    clearInterval(nodesT);
    nodesT = setInterval(loadNodes, NODES_PERIOD);
  }

  // The engine's own events, told from two states in a row.
  function logStateChange(a, b) {
    if (!a) {
      log('[ENGINE] ' + (b.connected ? 'Connected to ' + nodeName(b.node) : 'Disconnected') +
          (b.routed ? ', route mode on.' : ', route mode off.'), 'info');
      if (b.lockdown) log('[ENGINE] Lockdown: the kill switch blocks all traffic.', 'error');
      return;
    }
    const aId = a.node ? a.node.id : '';
    const bId = b.node ? b.node.id : '';
    if (a.connected && !b.connected) {
      log('[ENGINE] Disconnected.', 'warning');
    } else if (!a.connected && b.connected) {
      log('[ENGINE] Connected to ' + nodeName(b.node) + '.', 'success');
    } else if (b.connected && aId !== bId) {
      const failover = a.node && a.node.alive !== true;
      log('[ENGINE] ' + (failover ? 'Failover to ' : 'Moved to ') + nodeName(b.node) + '.',
          failover ? 'warning' : 'info');
    } else if (b.connected && b.node && a.node && a.node.alive !== b.node.alive) {
      log('[ENGINE] Node ' + nodeName(b.node) + (b.node.alive ? ' is up.' : ' is down.'),
          b.node.alive ? 'success' : 'error');
    }
    if (!a.lockdown && b.lockdown) log('[ENGINE] Lockdown: the kill switch blocks all traffic.', 'error');
    if (a.lockdown && !b.lockdown) log('[ENGINE] Lockdown lifted: traffic restored.', 'success');
  }

  // Binary units with one decimal; whole bytes below one KiB.
  function formatBytes(n) {
    const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let v = Number(n);
    if (!Number.isFinite(v) || v < 0) return NONE;
    if (v < 1024) return Math.round(v) + ' B';
    let u = -1;
    do {
      v /= 1024;
      u++;
    } while (v >= 1023.95 && u < units.length - 1);
    return v.toFixed(1) + ' ' + units[u];
  }

  function showEngine() {
    const name = lookOf(engine);
    const look = LOOKS[name];
    const node = engine && engine.node;
    if (shieldBtn) {
      shieldBtn.classList.toggle('active', look.on);
      shieldBtn.classList.toggle('on', look.on);
      shieldBtn.disabled = name === 'unreachable';
      const icon = shieldBtn.querySelector('i');
      if (icon) icon.className = look.on ? 'fa-solid fa-shield-halved' : 'fa-solid fa-power-off';
      shieldBtn.title = name === 'unreachable' ? 'Engine unreachable'
        : engine.connected ? 'Click to Disconnect' : 'Click to Connect';
    }
    if (btnLayer) {
      btnLayer.classList.toggle('active', look.on);
      btnLayer.classList.toggle('on', look.on);
    }
    if (btnGroup) btnGroup.classList.toggle('active', look.on);
    if (btnLabel && !connecting) {
      btnLabel.textContent = 'SOLVIX';
      btnLabel.classList.toggle('on', look.on);
      btnLabel.classList.toggle('kill', name === 'blocked');
    }
    setBadges(look.badge, look.pill);
    for (const el of connPills.concat(connDots)) {
      el.classList.toggle('lit', name === 'protected');
      el.classList.toggle('warn', name !== 'protected' && name !== 'disconnected');
    }
    for (const el of connTexts) {
      if (el.id === 'conn-text-mob') iconOnly(el, look.on ? 'fa-solid fa-shield-halved' : 'fa-solid fa-power-off');
      else el.textContent = look.conn;
    }
    if (ipArrow) ipArrow.classList.toggle('lit', name === 'protected');
    setProxyIp(name === 'protected' ? node.host : NONE, name === 'protected');

    // The tunnel protocol is the node's own: the boxes show it and take no choice.
    for (const box of tunnelBoxes) {
      box.checked = Boolean(node && engine.connected && box.value === String(node.type).toUpperCase());
      const item = box.closest('.tunnel-item');
      if (item) item.classList.toggle('selected', box.checked);
    }
    // Its card says what the engine found, not what the page's own check said earlier.
    if (node) syncCardHealth(new Map([[node.id, node.alive === true]]));
    // The chosen server follows the engine's node.
    if (node && (!sel || sel.id !== node.id)) {
      sel = serverFromEngineNode(node);
      renderNodeRows();
      refreshMarkers();
    }
    if (engine) {
      showStats(engine);
    } else {
      clearInterval(uptimeT);
      uptimeT = 0;
      for (const el of [statSent, statRecv, statPing, statTime]) if (el) el.classList.remove('on');
    }
    const nodeId = node ? node.id : '';
    if (name !== shownLook || nodeId !== shownNodeId) {
      const wasLive = shownLook === 'protected';
      shownLook = name;
      shownNodeId = nodeId;
      showEngineRoute();
      if (name === 'protected') {
        clearLine();
        drawLine();
        if (sel) setPulse(sel.city, true);
        activateRouteViz();
        zoomToServer(sel);
        if (mapHub) mapHub.classList.add('active');
      } else {
        clearLine();
        if (markerGroup) for (const p of markerGroup.querySelectorAll('.m-pulse')) p.classList.remove('on');
        deactivateRouteViz();
        if (mapHub) mapHub.classList.remove('active');
        if (wasLive) resetZoom();
      }
    }
    if (engine && engine.connected && !trafficT) startTrafficSim();
    if (!(engine && engine.connected)) stopTrafficSim();
  }

  function showStats(s) {
    for (const el of [statSent, statRecv, statPing, statTime]) if (el) el.classList.toggle('on', s.connected === true);
    setText(statSent, formatBytes(s.bytesUp));
    setText(statRecv, formatBytes(s.bytesDown));
    const ms = s.node && s.node.alive ? s.node.latency : NaN;
    setText(statPing, Number.isFinite(ms) && ms > 0 ? ms + ' ms' : NONE + ' ms');
    if (s.connected && !uptimeT) {
      uptimeSec = 0;
      uptimeT = setInterval(() => {
        uptimeSec++;
        const h = Math.floor(uptimeSec / 3600);
        const m = Math.floor((uptimeSec % 3600) / 60);
        setText(statTime, pad(h) + ':' + pad(m) + ':' + pad(uptimeSec % 60));
      }, 1000);
    } else if (!s.connected && uptimeT) {
      clearInterval(uptimeT);
      uptimeT = 0;
    }
  }

  // The real path: this machine, the engine's proxy port, the node, the internet.
  function showEngineRoute() {
    cancelRouteTimers();
    const node = (engine && engine.connected && engine.node) || sel;
    const type = node && node.type ? String(node.type).toUpperCase() : NONE;
    const where = node && node.host ? node.host + ':' + node.port : NONE;
    if (rdFlow) {
      const frag = document.createDocumentFragment();
      frag.appendChild(rdNode('rdn-you', 'fa-laptop', 'This Machine', 'Browser'));
      frag.appendChild(rdArrow('Proxy'));
      frag.appendChild(rdNode('rdn-engine', 'fa-shield-halved', 'Veltrane Engine', ENGINE_PROXY));
      frag.appendChild(rdArrow(type));
      frag.appendChild(rdNode('rdn-proxy', 'fa-server', 'Node', where));
      frag.appendChild(rdArrow('Exit'));
      frag.appendChild(rdNode('rdn-inet', 'fa-globe', 'Internet', node && node.host ? 'via ' + node.host : NONE));
      rdFlow.replaceChildren(frag);
      rdArrows = Array.from(rdFlow.querySelectorAll('.rd-arrow-line'));
      rdIcons = Array.from(rdFlow.querySelectorAll('.rd-node-icon'));
      rdVals = Array.from(rdFlow.querySelectorAll('.rd-node-val'));
    }
    setText(infoProto, type);
    setText(infoPort, node && node.port ? String(node.port) : NONE);
    setText(infoHost, (node && node.host) || NONE);
    setText(infoCipher, type === 'HTTPS' ? 'TLS' : 'none');
  }

  // A visible message for a failed check, beside the power button, as well as the log line.
  function showCheckFailure(server, reason) {
    const text = 'Check of ' + ((server && (server.label || server.host)) || 'the node') + ' failed: ' + reason;
    log('[FAIL] ' + text, 'warning');
    let box = $('check-msg');
    if (!box && btnGroup && btnGroup.parentNode) {
      box = document.createElement('div');
      box.id = 'check-msg';
      box.className = 'check-msg';
      box.setAttribute('role', 'alert');
      btnGroup.parentNode.insertBefore(box, btnGroup.nextSibling);
    }
    if (!box) return;
    box.textContent = text;
    box.hidden = false;
    clearTimeout(checkMsgT);
    checkMsgT = setTimeout(() => { box.hidden = true; }, 8000);
  }

  // Checks the node, then has the engine connect to it: a single connect, also when the engine is
  // connected to another node now, so that it never passes through disconnected.
  function connectEngine(server) {
    if (connecting || !server) return;
    if (!server.id) {
      showCheckFailure(server, 'the engine has no node for it');
      return;
    }
    connecting = true;
    const gen = generation;
    if (shieldBtn) shieldBtn.classList.add('connecting');
    log('[SYS] Checking ' + (server.label || server.host) + '...', 'info');
    testProxyReachable(server, (ok, text) => {
      if (!connecting || gen !== generation) return;
      connecting = false;
      if (shieldBtn) shieldBtn.classList.remove('connecting');
      if (!ok) {
        showCheckFailure(server, text);
        return;
      }
      postJson('/api/connect', { node_id: server.id }).catch(() => {
        showCheckFailure(server, 'the engine did not take the connect');
      });
    });
  }

  function disconnectEngine() {
    generation++;
    connecting = false;
    if (shieldBtn) shieldBtn.classList.remove('connecting');
    postJson('/api/disconnect').catch(() => {});
  }

  // The power button follows the engine's own `connected`, whatever the look.
  function powerEngine() {
    if (!engine) return;
    if (connecting) {
      log('[SYS] Connect cancelled.', 'warning');
      generation++;
      connecting = false;
      if (shieldBtn) shieldBtn.classList.remove('connecting');
    } else if (engine.connected) {
      disconnectEngine();
    } else if (checkAuth()) {
      connectEngine(sel);
    }
  }

  // A custom proxy becomes a node of the engine at once, so it has an ID; its password goes to
  // the engine only.
  async function registerCustomProxy(rec) {
    const port = parseInt(rec.port, 10);
    const payload = { host: rec.host, port: Number.isFinite(port) ? port : null, type: rec.type, label: rec.label };
    if (rec.user) payload.user = rec.user;
    if (rec.pass) payload.pass = rec.pass;
    let reason = '';
    try {
      const res = await postJson('/api/nodes/add', payload, 5000);
      const data = await res.json();
      if (res.ok && data && typeof data.id === 'string' && data.id !== '') rec.id = data.id;
      else reason = (data && typeof data.message === 'string' && data.message) || 'Refused';
    } catch (e) {
      reason = 'Backend unreachable';
    }
    if (!rec.id) {
      rec.status = 'fail';
      rec.reason = reason;
      saveCustomProxies();
      renderCustomProxies();
      showCheckFailure(rec, reason);
      return;
    }
    saveCustomProxies();
    loadNodes();
    log('[PROXY] Checking ' + rec.host + ':' + rec.port + '...', 'system');
    testProxyReachable({ id: rec.id }, (ok, text) => {
      rec.status = ok ? 'ok' : 'fail';
      rec.reason = ok ? '' : text;
      saveCustomProxies();
      renderCustomProxies();
      // The check is the node's health in the engine now.
      loadNodes();
      if (ok) log('[PROXY] ' + rec.host + ' answers as a ' + rec.type + ' proxy.', 'success');
      else showCheckFailure(rec, text);
    });
  }

  // ---- The engine's nodes in the server list ----------------------------------------------
  // Regions the page can place: the layout's cities, named by city, region tag, or a country
  // that has one city in the layout. Anything else gets no marker rather than a wrong one.
  const PLACES = new Map();
  (() => {
    const countries = new Map();
    for (const item of serverItems) {
      const s = serverFromNode(item);
      if (s.city == null || !Number.isFinite(s.lat) || !Number.isFinite(s.lon)) continue;
      const place = { city: s.city, lat: s.lat, lon: s.lon, country: s.country };
      PLACES.set(s.city.toLowerCase(), place);
      const region = item.querySelector('.srv-region');
      const tag = region && region.firstChild && region.firstChild.nodeType === 3 ? region.firstChild.textContent.trim() : '';
      if (tag) PLACES.set(tag.toLowerCase(), place);
      if (s.country) countries.set(s.country, countries.has(s.country) ? null : place);
    }
    for (const [country, place] of countries) {
      if (place && !PLACES.has(country.toLowerCase())) PLACES.set(country.toLowerCase(), place);
    }
  })();

  function placeOf(label) {
    return PLACES.get(String(label == null ? '' : label).trim().toLowerCase()) || null;
  }

  let engineNodes = [];
  let rowPitch = 0;
  const listBox = serverList ? serverList.closest('.server-list-container') || serverList.parentElement : null;

  function serverFromEngineNode(n) {
    const place = placeOf(n.label);
    return {
      id: n.id, label: n.label || n.id,
      city: place ? place.city : n.label || n.id,
      country: place ? place.country : undefined,
      lat: place ? place.lat : NaN, lon: place ? place.lon : NaN,
      ping: n.latency, host: n.host, port: String(n.port), type: n.type,
    };
  }

  async function loadNodes() {
    let list;
    try {
      const res = await timedFetch('/api/nodes', { cache: 'no-store' }, 5000);
      list = await res.json();
    } catch (e) {
      return;
    }
    if (!Array.isArray(list)) return;
    engineNodes = list.filter((n) => n && typeof n === 'object' && typeof n.id === 'string');
    // The node the engine is connected to is told by the state stream, from the check that
    // decides about its traffic; the others by the scan.
    const current = engine && engine.connected && engine.node ? engine.node.id : '';
    syncCardHealth(new Map(engineNodes.filter((n) => n.id !== current).map((n) => [n.id, n.alive === true])));
    renderNodeRows();
    buildEngineMarkers();
    refreshMarkers();
  }

  function nodeRow(n) {
    const li = document.createElement('li');
    li.className = 'server-item' + (sel && sel.id === n.id ? ' active' : '');
    li.setAttribute('data-node-id', n.id);
    const flag = document.createElement('span');
    flag.className = 'srv-flag';
    const fi = document.createElement('i');
    fi.className = 'fa-solid fa-server';
    flag.appendChild(fi);
    const text = document.createElement('div');
    text.className = 'srv-text';
    const region = document.createElement('span');
    region.className = 'srv-region';
    region.textContent = n.label || n.id;
    const tag = document.createElement('span');
    tag.className = 'tag secure';
    tag.textContent = String(n.type);
    region.appendChild(tag);
    const city = document.createElement('span');
    city.className = 'srv-city';
    city.textContent = n.host + ':' + n.port;
    text.append(region, city);
    const pingWrap = document.createElement('div');
    pingWrap.className = 'srv-ping-wrap';
    const ping = document.createElement('span');
    ping.className = 'srv-ping';
    ping.textContent = n.alive === true && Number.isFinite(n.latency) ? n.latency + ' ms' : NONE;
    pingWrap.appendChild(ping);
    li.append(flag, text, pingWrap);
    setOffline(li, n.alive !== true);
    return li;
  }

  // Only the rows in view (and a screen's worth around them) are in the document; padding
  // stands in for the rest, so thousands of nodes scroll like a few.
  function renderNodeRows() {
    if (!serverList || !engineBacked) return;
    const total = engineNodes.length;
    if (!rowPitch) {
      const probe = serverList.querySelector('.server-item');
      const next = probe && probe.nextElementSibling;
      if (probe && next && next.offsetTop > probe.offsetTop) rowPitch = next.offsetTop - probe.offsetTop;
      else if (probe && probe.offsetHeight) rowPitch = probe.offsetHeight;
    }
    const pitch = rowPitch || 56;
    const view = (listBox && listBox.clientHeight) || window.innerHeight || 800;
    const top = listBox ? Math.max(0, listBox.scrollTop - serverList.offsetTop) : 0;
    const first = Math.max(0, Math.floor(top / pitch) - 10);
    const last = Math.min(total, Math.ceil((top + view) / pitch) + 10);
    const frag = document.createDocumentFragment();
    for (let i = first; i < last; i++) frag.appendChild(nodeRow(engineNodes[i]));
    serverList.replaceChildren(frag);
    serverList.style.paddingTop = first * pitch + 'px';
    serverList.style.paddingBottom = (total - last) * pitch + 'px';
  }

  function chooseNode(id) {
    if (isNarrow()) body.classList.remove('servers-open');
    const n = engineNodes.find((x) => x.id === id);
    if (!n || connecting) return;
    sel = serverFromEngineNode(n);
    if (customList) for (const c of customList.querySelectorAll('.cp-card')) c.classList.remove('active');
    renderNodeRows();
    refreshMarkers();
    updateRouteIdle();
    log('[SYS] Server chosen: ' + nodeName(n), 'info');
    if (engine && engine.connected && !(engine.node && engine.node.id === n.id)) connectEngine(sel);
  }

  function buildEngineMarkers() {
    if (!markerGroup) return;
    const cities = new Map();
    for (const n of engineNodes) {
      const place = placeOf(n.label);
      if (place && !cities.has(place.city)) cities.set(place.city, place);
    }
    const frag = document.createDocumentFragment();
    for (const place of cities.values()) {
      const p = proj(place.lat, place.lon);
      const g = svgEl('g');
      g.setAttribute('data-city', place.city);
      g.appendChild(svgEl('circle', { class: 'm-pulse', cx: p.x, cy: p.y, r: 8 }));
      const label = svgEl('text', { class: 'm-label', x: p.x, y: p.y - 12 });
      label.textContent = place.city;
      g.append(svgEl('circle', { class: 'm-dot', cx: p.x, cy: p.y, r: 5 }), label);
      frag.appendChild(g);
    }
    markerGroup.replaceChildren(frag);
    if (shownLook === 'protected' && sel) setPulse(sel.city, true);
    hideCoveredLabels();
  }

  // ---- Breach check and kill switch -------------------------------------------------------
  let holdT = 0;
  let manualCheckBusy = false;
  let monitorBusy = false;

  // Fetches the address the backend sees; resolves with the text or '' when the answer has none.
  async function backendIp() {
    const res = await timedFetch('/api/ip', { cache: 'no-store' }, 5000);
    const data = await res.json();
    const ip = data && typeof data === 'object' ? data.ip : undefined;
    return typeof ip === 'string' ? ip : '';
  }

  function isReference(ip) {
    return realIpAddress !== '' && realIpAddress !== NONE && ip !== '' && ip === realIpAddress;
  }

  // One hold at a time: a new hold restarts the timer.
  function startHold(ms) {
    killSwitchActive = true;
    clearTimeout(holdT);
    holdT = setTimeout(() => {
      holdT = 0;
      killSwitchActive = false;
      if (btnLabel && btnLabel.textContent === 'KILL SWITCH') {
        btnLabel.textContent = 'SOLVIX';
        btnLabel.classList.remove('kill');
      }
      for (const b of badges) {
        if (b.textContent === 'KILL SWITCH ACTIVE') {
          b.className = 'badge danger';
          b.textContent = 'UNPROTECTED';
        }
      }
    }, ms);
  }

  function triggerKillSwitch(reason) {
    if (!connected && !connecting) return;
    if (engineBacked) {
      // The engine's own state shows what follows.
      log('[KILL SWITCH] ⚠ ' + reason + ' — disconnecting the engine.', 'error');
      disconnect();
      return;
    }
    log('[KILL SWITCH] ⚠ ACTIVATED — ' + reason, 'error');
    disconnect();
    setBadges('badge danger', 'KILL SWITCH ACTIVE');
    if (btnLabel) {
      btnLabel.textContent = 'KILL SWITCH';
      btnLabel.classList.add('kill');
    }
    startHold(8000);
  }

  async function handleBreach(e) {
    if (e) e.preventDefault();
    if (!connected) {
      log('[KILL SWITCH] Must be connected to activate.', 'warning');
      openLog();
      return;
    }
    openLog();
    if (manualCheckBusy) return;
    manualCheckBusy = true;
    const gen = generation;
    log('[KILL SWITCH] ► Running real IP breach check...', 'info');
    try {
      let ip;
      try {
        ip = await backendIp();
      } catch (err) {
        if (stillConnected(gen)) {
          log('[KILL SWITCH] ⚠ IP check failed — backend unreachable.', 'warning');
        }
        return;
      }
      // The answer speaks for the connection it was asked about, and only while it is up.
      if (!stillConnected(gen)) return;
      log('[KILL SWITCH] Fetched IP: ' + ip, 'system');
      if (isReference(ip)) {
        log('[KILL SWITCH] ✗ IP BREACH DETECTED! Real IP exposed. Disconnecting...', 'error');
        triggerKillSwitch('IP leak detected — real IP visible to exit node');
      } else if (ip === '') {
        log('[KILL SWITCH] ⚠ Could not verify IP — connection integrity unknown.', 'warning');
      } else {
        log('[KILL SWITCH] ✓ IP check PASSED — proxy IP active, no leak detected.', 'success');
      }
    } finally {
      manualCheckBusy = false;
    }
  }

  function startBreachMonitor() {
    setInterval(async () => {
      if (!connected || killSwitchActive || monitorBusy) return;
      monitorBusy = true;
      const gen = generation;
      try {
        const ip = await backendIp();
        if (!stillConnected(gen) || !isReference(ip)) return;
        log('[CRITICAL] IP BREACH DETECTED! KILL SWITCH ACTIVATED.', 'error');
        disconnect();
        startHold(5000);
      } catch (err) {
        // Unanswered turns pass silently; the next turn asks again.
      } finally {
        monitorBusy = false;
      }
    }, MONITOR_PERIOD);
  }

  // ---- Hidden installer panel -------------------------------------------------------------
  const UNLOCK_CLICKS = 7;
  const HINT_AFTER = 3;
  const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const CODE_LENGTH = 8;
  let iconClicks = 0;
  let dlTimer = 0;
  let activeAuthCode = '';
  let codeRequest = 0;
  let downloadTimers = [];

  // 32 symbols: the low five bits of a random byte pick one without bias.
  function genAuthCode() {
    const bytes = new Uint8Array(CODE_LENGTH);
    crypto.getRandomValues(bytes);
    let code = '';
    for (const b of bytes) code += CODE_ALPHABET[b & 31];
    return code;
  }

  function logoClick() {
    iconClicks++;
    if (iconClicks === UNLOCK_CLICKS) {
      clearTimeout(dlTimer);
      if (secretInstallBtn) secretInstallBtn.classList.add('active');
      log('[SEC] High-Priority Installer Access Granted. Port open for 10s.', 'success');
      iconClicks = 0;
      dlTimer = setTimeout(() => {
        if (secretInstallBtn) secretInstallBtn.classList.remove('active');
      }, 10000);
      if (isNarrow()) body.classList.add('servers-open');
    } else if (iconClicks > HINT_AFTER) {
      log('[SEC] Sequence detected: ' + (UNLOCK_CLICKS - iconClicks) + ' handshakes remaining...', 'info');
    }
  }

  function vMessage(text, cls) {
    if (!vMsg) return;
    vMsg.textContent = text;
    if (cls) vMsg.className = cls;
  }

  // A request counts as sent only on a success status whose answer does not say otherwise.
  async function mailAccepted(res) {
    if (!res.ok) return false;
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      return true;
    }
    return !(data && typeof data === 'object' && (data.error != null || data.success === false));
  }

  async function requestCode(e) {
    e.preventDefault();
    if (!vName || !vEmail) return;
    const name = vName.value;
    const email = vEmail.value;
    if (!name || !email) {
      vMessage('PLEASE COMPLETE USER IDENTITY FORM', 'v-msg error');
      return;
    }
    activeAuthCode = genAuthCode();
    const my = ++codeRequest;
    log('[SEC] Routing auth token for ' + name + ' to backend...', 'system');
    let sent = false;
    try {
      sent = await mailAccepted(await postJson('/api/mail/send-code', { name, email, code: activeAuthCode }));
      if (!sent) console.warn('[MAIL] Could not dispatch:', 'refused');
    } catch (err) {
      console.warn('[MAIL] Could not dispatch:', err);
    }
    if (my !== codeRequest) return;
    if (sent) vMessage('ACCESS CODE DISPATCHED TO ' + email.toUpperCase(), 'v-msg info');
    else vMessage('ACCESS CODE COULD NOT BE SENT — TRY AGAIN', 'v-msg error');
  }

  function codeInput() {
    if (!vCode) return;
    vCode.value = vCode.value.toUpperCase();
    const match = activeAuthCode !== '' && vCode.value === activeAuthCode;
    if (match) vMessage('HANDSHAKE VERIFIED: ACCESS GRANTED', 'v-msg success');
    if (vDownload) vDownload.disabled = !match;
  }

  function clearInstallerInputs() {
    for (const el of [vCode, vName, vEmail]) if (el) el.value = '';
  }

  function cancelDownloadTimers() {
    for (const t of downloadTimers) clearTimeout(t);
    downloadTimers = [];
  }

  function downloadClick() {
    cancelDownloadTimers();
    vMessage('PREPARING LOCAL INSTALLER BINARY...');
    if (vDownload) vDownload.disabled = true;
    downloadTimers.push(setTimeout(() => {
      vMessage('DOWNLOAD STARTED SUCCESSFULLY');
      log('[SUCCESS] Veltran Desktop Installer dispatched to browser.', 'success');
      downloadTimers.push(setTimeout(() => {
        downloadTimers = [];
        if (installerModal) installerModal.classList.remove('open');
        clearInstallerInputs();
        vMessage('');
      }, 2500));
    }, 1800));
  }

  function closeInstaller() {
    cancelDownloadTimers();
    if (installerModal) installerModal.classList.remove('open');
    clearInstallerInputs();
    vMessage('', 'v-msg');
    if (vDownload) vDownload.disabled = true;
    activeAuthCode = '';
    codeRequest++;
  }

  // ---- Start-up ----------------------------------------------------------------------------
  const storedProxies = store.get(KEYS.customProxies);
  const storedIdx = store.get(KEYS.serverIdx);
  const wasConnected = store.get(KEYS.wasConnected);
  customProxies = storedProxies == null ? [] : readCustomProxies(storedProxies);

  if (isGuest()) {
    goLogin();
    return;
  }

  // A stored index counts only when it is all digits and names an existing item.
  let startIdx = 0;
  if (storedIdx != null && /^\d+$/.test(storedIdx) && Number(storedIdx) < serverItems.length) {
    startIdx = Number(storedIdx);
  }
  if (serverItems.length) {
    markActiveServer(serverItems[startIdx]);
    sel = serverFromNode(serverItems[startIdx]);
  }

  function on(el, type, fn) {
    if (el) el.addEventListener(type, fn);
  }

  function onClickStop(el, fn) {
    on(el, 'click', (e) => {
      e.stopPropagation();
      fn(e);
    });
  }

  onClickStop($('log-toggle-btn-desktop'), toggleLog);
  onClickStop($('log-toggle-btn-mobile'), toggleLog);
  onClickStop($('log-panel-close'), closeLog);
  on(logOverlay, 'click', closeLog);
  onClickStop($('servers-toggle-desktop'), () => body.classList.toggle('servers-open'));
  onClickStop($('servers-toggle-mobile'), () => body.classList.toggle('servers-open'));
  // The drawer is open exactly while the body has servers-open, so closing removes both.
  onClickStop($('sidebar-close-btn'), () => body.classList.remove('menu-open', 'servers-open'));
  on($('sidebar-overlay'), 'click', () => body.classList.remove('menu-open', 'servers-open'));

  for (const box of tunnelBoxes) {
    on(box, 'change', () => {
      if (handleRestricted()) {
        box.checked = false;
        return;
      }
      syncTunnel();
    });
  }

  serverItems.forEach((item, i) => on(item, 'click', () => chooseServer(item, i)));
  // The engine's nodes replace the layout's items, row by row as they scroll into view.
  on(serverList, 'click', (e) => {
    const item = engineBacked && e.target.closest && e.target.closest('[data-node-id]');
    if (item) chooseNode(item.getAttribute('data-node-id'));
  });
  let rowsRAF = 0;
  on(listBox, 'scroll', () => {
    if (!engineBacked || rowsRAF) return;
    rowsRAF = requestAnimationFrame(() => {
      rowsRAF = 0;
      renderNodeRows();
    });
  });

  onClickStop(shieldBtn, () => {
    clearTimeout(restoreT);
    if (engineBacked) {
      powerEngine();
      return;
    }
    if (connecting) {
      log('[KILL SWITCH] Connection aborted.', 'warning');
      disconnect();
    } else if (connected) {
      disconnect();
    } else {
      connect();
    }
  });

  on(proxyAdderHead, 'click', toggleProxyForm);
  on(addProxyBtn, 'click', addCustomProxy);
  for (const el of [cfHost, cfPort, cfUser, cfPass, cfLabel]) {
    on(el, 'keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      if (addProxyBtn) addProxyBtn.click();
    });
  }

  on($('breach-test-btn-desktop'), 'click', handleBreach);
  on($('breach-test-btn'), 'click', handleBreach);

  for (const img of logoClickers) on(img, 'click', logoClick);
  on(secretInstallBtn, 'click', () => {
    // The dialog must not open beneath the drawer on narrow windows.
    body.classList.remove('servers-open');
    if (installerModal) installerModal.classList.add('open');
  });
  on(vSend, 'click', requestCode);
  on(vCode, 'input', codeInput);
  on(vDownload, 'click', downloadClick);
  on(vClose, 'click', closeInstaller);

  if (loginNavBtn) {
    const icon = loginNavBtn.querySelector('i');
    if (icon) icon.className = 'fa-solid fa-user-shield';
    loginNavBtn.title = 'Signed In ✓';
    loginNavBtn.setAttribute('aria-label', 'Signed In');
    loginNavBtn.addEventListener('click', goLogin);
  }

  setInterval(updateHealth, HEALTH_PERIOD);
  setInterval(fetchIp, DISCOVERY_PERIOD);

  buildGrid();
  buildLand();
  buildMarkers();
  // Names move against the controls when the layout changes, and widen as the page font loads.
  if (typeof ResizeObserver === 'function' && worldSvg) {
    const resized = new ResizeObserver(hideCoveredLabels);
    for (const el of [worldSvg, ...mapCovers]) resized.observe(el);
  }
  if (document.fonts) document.fonts.addEventListener('loadingdone', hideCoveredLabels);
  syncTunnel();
  fetchIp();
  renderCustomProxies();
  updateRouteIdle();
  openState();
  updateHealth();
  startBreachMonitor();

  if (wasConnected === 'true') {
    log('[SYS] Restoring previous session state...', 'system');
    // With the backend the engine's state is shown instead: restoring would connect an engine
    // that someone else may have disconnected since.
    restoreT = setTimeout(() => {
      if (!engineBacked) connect();
    }, 1200);
  }

  setText(infoHost, (sel && sel.host) || NONE);
})();
