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

  // Narrow windows (tablet and phone): the complement of the style sheet's desktop query.
  const NARROW_QUERY = 'not all and (min-width: 1200px)';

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
    return !store.get('zr_session');
  }

  function goLogin() {
    location.href = '/login.html';
  }

  function checkAuth() {
    if (isGuest()) {
      goLogin();
      return false;
    }
    return true;
  }

  function handleRestricted() {
    if (isGuest()) {
      goLogin();
      return true;
    }
    return false;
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
    if (!g) return;
    for (const el of g.querySelectorAll('.m-dot, .m-label')) el.classList.add('sel');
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
      realIpAddress = ip;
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

  // ---- Start-up ---------------------------------------------------------------------------
  const storedIdx = store.get('zr_srv_idx');
  const wasConnected = store.get('zr_was_connected');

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

  if (loginNavBtn) {
    const icon = loginNavBtn.querySelector('i');
    if (icon) icon.className = 'fa-solid fa-user-shield';
    loginNavBtn.title = 'Signed In ✓';
    loginNavBtn.setAttribute('aria-label', 'Signed In');
    loginNavBtn.addEventListener('click', goLogin);
  }

  setInterval(fetchIp, 60000);

  buildGrid();
  buildLand();
  buildMarkers();
  syncTunnel();
  fetchIp();
  updateRouteIdle();

  setText(infoHost, (sel && sel.host) || NONE);
})();
