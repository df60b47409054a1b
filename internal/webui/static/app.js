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

  // Narrow windows (tablet and phone): the same query as the style sheet's.
  const NARROW_QUERY = '(width < 1200px)';

  // Periods of the background tasks, in milliseconds.
  const HEALTH_PERIOD = 30000;     // node health scan
  const DISCOVERY_PERIOD = 60000;  // IP discovery
  const MONITOR_PERIOD = 12000;    // breach monitor (acts only while connected)
  const HEARTBEAT_PERIOD = 15000;  // node check while connected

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
    setText($('rdn-you-val'), maskIp(userIp));
    setText($('rdn-proxy-val'), proxyHost || (sel && sel.host) || NONE);
    setText($('rdn-inet-val'), proxyIp || 'Anonymous');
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
      setText($('rdn-you-val'), maskIp(ip));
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
    const payload = { host: server.host, port: Number.isFinite(port) ? port : null, type: server.type };
    if (server.user) payload.user = server.user;
    if (server.pass) payload.pass = server.pass;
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
    const items = serverList ? Array.from(serverList.querySelectorAll('.server-item')) : [];
    log('[AUDIT] Auto-scanning local network & routing nodes...', 'info');
    try {
      const res = await postJson('/api/audit', items.map(auditEntry), 5000);
      const answers = await res.json();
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
    if (!sel) return sel;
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
      testProxyReachable(node, (ok) => {
        if (!stillConnected(gen)) return;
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
      active: p.active,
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
    const badge = document.createElement('span');
    badge.className = 'cp-badge ' + rec.status;
    badge.textContent = rec.status === 'ok' ? 'LIVE' : rec.status === 'fail' ? 'OFFLINE' : NONE;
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
      saveCustomProxies();
      renderCustomProxies();
    });
    card.addEventListener('click', () => chooseCustomProxy(rec, card));
    card.append(icon, info, badge, del);
    return card;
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

  onClickStop(shieldBtn, () => {
    clearTimeout(restoreT);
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
  updateHealth();
  startBreachMonitor();

  if (wasConnected === 'true') {
    log('[SYS] Restoring previous session state...', 'system');
    restoreT = setTimeout(connect, 1200);
  }

  setText(infoHost, (sel && sel.host) || NONE);
})();
