// The dashboard page as served: its markup (ids, classes, order, texts, data) and its inline script.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BASE, startDashboard } from './harness.mjs';

let dash;
let page;
before(async () => {
  dash = await startDashboard();
  page = await dash.openPage({ script: false });
  await page.goto(`${BASE}/`);
});
after(async () => dash?.stop());

// Runs fn(doc) in the page against the markup exactly as the server sends it, before any script.
function served(fn, arg) {
  return page.evaluate(
    async ([src, arg]) => {
      const html = await (await fetch('/')).text();
      const doc = new DOMParser().parseFromString(html, 'text/html');
      const text = (el) => el?.textContent.replace(/\s+/g, ' ').trim() ?? null;
      const icons = (el) =>
        [...el.querySelectorAll('i')].map((i) => [...i.classList].join(' '));
      return new Function('doc', 'text', 'icons', 'arg', src)(doc, text, icons, arg);
    },
    [fn, arg],
  );
}

describe('head', () => {
  test('elements in order, with the three style sheets last', async () => {
    const head = await served(`
      return [...doc.head.children].map((e) => {
        if (e.tagName === 'META') return 'meta ' + (e.getAttribute('charset') ? 'charset=' + e.getAttribute('charset')
          : e.name + '=' + e.content);
        if (e.tagName === 'TITLE') return 'title ' + e.textContent;
        if (e.tagName === 'LINK') return 'link ' + e.rel + ' ' + (e.rel === 'stylesheet' ? new URL(e.href).pathname : e.getAttribute('href')) + (e.type ? ' ' + e.type : '');
        return e.tagName;
      });`);
    assert.deepEqual(head, [
      'meta charset=UTF-8',
      'meta viewport=width=device-width, initial-scale=1.0, user-scalable=yes',
      'title Veltran — Advanced Proxy Dashboard',
      'meta description=Veltran: High-speed, secure proxy dashboard with SOCKS5, SOCKS4 and HTTPS tunneling.',
      'meta theme-color=#00ff66',
      'meta apple-mobile-web-app-capable=yes',
      'meta apple-mobile-web-app-status-bar-style=black-translucent',
      'link icon logo.png image/png',
      'link manifest manifest.json',
      'link stylesheet /css2',
      'link stylesheet /ajax/libs/font-awesome/6.5.0/css/all.min.css',
      'link stylesheet /style.css',
    ]);
    assert.equal(await served(`return doc.documentElement.lang`), 'en');
  });

  test('the font sheet asks for the loaded families and the families the style sheet names', async () => {
    const families = await served(`
      const u = new URL(doc.querySelectorAll('link[rel=stylesheet]')[0].href);
      return { families: u.searchParams.getAll('family'), display: u.searchParams.get('display') };`);
    assert.deepEqual(families.families.map((f) => f.split(':')[0]),
      ['Inter', 'JetBrains Mono', 'Outfit', 'Roboto Mono']);
    assert.match(families.families[0], /wght@400;500;600;700$/);
    assert.match(families.families[1], /wght@400;700$/);
    assert.equal(families.display, 'swap');
  });
});

describe('body', () => {
  test('children in order', async () => {
    const kids = await served(`
      return [...doc.body.children].map((e) =>
        e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + [...e.classList].join('.') : '')
        + (e.tagName === 'SCRIPT' ? (e.src ? ' src=' + e.getAttribute('src') : ' inline') : ''));`);
    assert.deepEqual(kids, [
      'nav#mobile-topnav.mobile-topnav',
      'div#sidebar-overlay.sidebar-overlay',
      'div.shell',
      'aside#log-panel.log-panel',
      'div#log-panel-overlay.log-panel-overlay',
      'div#installer-modal.modal-overlay',
      'script src=app.js',
      'script inline',
    ]);
    const shell = await served(`return [...doc.querySelector('.shell').children].map((e) => e.tagName.toLowerCase() + '#' + e.id + '.' + e.className)`);
    assert.deepEqual(shell, ['aside#panel-left.panel panel-left', 'main#.center']);
  });

  test('exactly the named ids, each once', async () => {
    const ids = await served(`return [...doc.querySelectorAll('[id]')].map((e) => e.id)`);
    const want = [
      'mobile-topnav', 'servers-toggle-mobile', 'breach-test-btn', 'log-toggle-btn-mobile',
      'sidebar-overlay', 'panel-left', 'sidebar-close-btn', 'logo-icon', 'login-nav-btn',
      'secret-install-btn', 'main-server-list', 'proxy-adder-head', 'proxy-adder-icon',
      'proxy-form', 'cf-host', 'cf-port', 'cf-type', 'cf-label', 'cf-user', 'cf-pass',
      'add-proxy-btn', 'custom-proxy-section', 'custom-proxy-list', 'info-proto', 'info-port',
      'info-host', 'prot-badge-mob', 'real-ip-mob', 'proxy-ip-mob', 'conn-pill-mob',
      'conn-dot-mob', 'conn-text-mob', 'main-topstrip', 'real-ip', 'ip-arrow', 'proxy-ip',
      'prot-badge', 'conn-pill', 'conn-dot', 'conn-text', 'servers-toggle-desktop',
      'breach-test-btn-desktop', 'log-toggle-btn-desktop', 'world-svg', 'map-zoom-group',
      'grid-lines', 'landmass', 'markers', 'home-line', 'home-marker', 'tunnel-line', 'map-hub',
      'btn-layer', 'btn-group', 'shield-btn', 'btn-label', 'route-diagram', 'rd-flow',
      'packet-track', 'log-panel', 'log-panel-close', 'log-box', 's-sent', 's-recv', 's-ping',
      's-time', 'log-panel-overlay', 'installer-modal', 'v-user-name', 'v-user-email',
      'v-code-input', 'v-send-btn', 'v-msg', 'v-dl-btn', 'v-modal-close',
    ];
    assert.deepEqual(ids, want);
  });
});

test('mobile top bar and top strip: buttons, labels, icons', async () => {
  const got = await served(`
    const btn = (id) => { const b = doc.getElementById(id);
      return [b.className, b.getAttribute('title'), b.getAttribute('aria-label'), icons(b).join(','), text(b)]; };
    return {
      brand: [doc.querySelector('.mobile-brand img').className, doc.querySelector('.mobile-brand img').getAttribute('style'), text(doc.querySelector('.mobile-brand span'))],
      mobile: ['servers-toggle-mobile', 'breach-test-btn', 'log-toggle-btn-mobile'].map(btn),
      tooltip: doc.querySelector('#breach-test-btn > .threat-tooltip')?.textContent,
      strip: ['servers-toggle-desktop', 'breach-test-btn-desktop', 'log-toggle-btn-desktop'].map(btn),
      status: [...doc.querySelector('.header-status-wrap').children].map((e) => e.id || e.className),
      classes: doc.querySelector('.header-status-wrap').className + ' | ' + doc.querySelector('.topstrip-brand').className,
      hover: text(doc.querySelector('.breach-wrap .breach-hover-label')),
    };`);
  assert.deepEqual(got.brand, ['logo-clicker', 'width:18px;height:18px;border-radius:4px', 'VELTRAN']);
  assert.deepEqual(got.mobile, [
    ['topnav-icon-btn servers-icon-btn', 'Routing Servers', 'Toggle Servers', 'fa-solid fa-server', ''],
    ['topnav-icon-btn threat-icon-btn', 'Test Threat Breach', 'Test Threat Breach', 'fa-solid fa-triangle-exclamation', 'Threat Breach'],
    ['topnav-icon-btn', null, 'Connection Logs', 'fa-solid fa-terminal', ''],
  ]);
  assert.equal(got.tooltip, 'Threat Breach');
  assert.deepEqual(got.strip, [
    ['servers-toggle-btn', 'Routing Servers', 'Toggle Servers', 'fa-solid fa-server', ''],
    ['breach-icon-btn', 'Simulate Threat Breach', null, 'fa-solid fa-triangle-exclamation', ''],
    ['log-toggle-btn', 'Connection Logs', null, 'fa-solid fa-terminal', ''],
  ]);
  assert.deepEqual(got.status, ['prot-badge', 'conn-pill', 'servers-toggle-desktop', 'breach-wrap', 'log-toggle-btn-desktop']);
  assert.equal(got.classes, 'header-status-wrap desktop-only | topstrip-brand desk-tab-only');
  assert.equal(got.hover, 'Threat Breach');
});

test('both copies of each status widget start disconnected, IP values as skeletons', async () => {
  const got = await served(`
    const ids = ['prot-badge', 'prot-badge-mob', 'conn-text', 'real-ip', 'proxy-ip', 'real-ip-mob', 'proxy-ip-mob'];
    return {
      texts: Object.fromEntries(ids.map((id) => [id, doc.getElementById(id).className + ': ' + text(doc.getElementById(id))])),
      skeletons: ['real-ip', 'proxy-ip', 'real-ip-mob', 'proxy-ip-mob'].map((id) => doc.getElementById(id).innerHTML),
      connMob: icons(doc.getElementById('conn-text-mob')),
      pills: [...doc.querySelectorAll('.conn-pill')].map((p) => p.id + '>' + [...p.children].map((c) => c.id).join(',')),
      labels: [...doc.querySelectorAll('.ip-lbl')].map((l) => l.innerHTML.replace(/"/g, "'")),
      seps: [...doc.querySelectorAll('.ip-sep')].map((s) => (s.id || '-') + ' ' + (s.getAttribute('style') || '')),
      mobGroup: doc.querySelector('.mobile-status-strip .ip-group').getAttribute('style'),
    };`);
  assert.deepEqual(got.texts, {
    'prot-badge': 'badge danger: UNPROTECTED',
    'prot-badge-mob': 'badge danger: UNPROTECTED',
    'conn-text': ': DISCONNECTED',
    'real-ip': 'ip-val: ─ ─ ─',
    'proxy-ip': 'ip-val: ─ ─ ─',
    'real-ip-mob': 'ip-val: ─ ─ ─',
    'proxy-ip-mob': 'ip-val: ─ ─ ─',
  });
  for (const s of got.skeletons) assert.equal(s, '<span class="ip-skeleton">─ ─ ─</span>');
  assert.deepEqual(got.connMob, ['fa-solid fa-power-off']);
  assert.deepEqual(got.pills, ['conn-pill-mob>conn-dot-mob,conn-text-mob', 'conn-pill>conn-dot,conn-text']);
  const real = "<i class='fa-solid fa-crosshairs' style='color:var(--red)'></i>&nbsp;REAL IP";
  const proxy = "<i class='fa-solid fa-shield' style='color:var(--g)'></i>&nbsp;PROXY IP";
  assert.deepEqual(got.labels, [real, proxy, real, proxy]);
  assert.deepEqual(got.seps, ['- display:none', 'ip-arrow ']);
  assert.equal(got.mobGroup, 'flex-direction:row;align-items:center');
});

describe('left panel', () => {
  test('parts in order: close button, logo row, four sections, info card', async () => {
    const got = await served(`
      const p = doc.getElementById('panel-left');
      return {
        kids: [...p.children].map((e) => e.id || e.className),
        titles: [...p.querySelectorAll('.section > .section-title')].map((t) => icons(t)[0] + ' ' + text(t)),
        logo: [...p.querySelector('.logo').children].map((e) => e.tagName.toLowerCase() + '#' + e.id + ' ' + (e.getAttribute('title') || e.textContent.trim()) + ' ' + icons(e).join('')),
        logoImg: p.querySelector('#logo-icon').getAttribute('style') + ' ' + p.querySelector('#logo-icon').alt + ' ' + p.querySelector('#logo-icon').className,
        close: p.querySelector('#sidebar-close-btn').getAttribute('aria-label') + ' ' + icons(p.querySelector('#sidebar-close-btn')),
        login: p.querySelector('#login-nav-btn').className + ' ' + p.querySelector('#login-nav-btn').getAttribute('aria-label'),
        secret: p.querySelector('#secret-install-btn').className,
        info: [...p.querySelectorAll('.info-row')].map((r) => icons(r.children[0]) + ' ' + text(r.children[0]) + ' = ' + (r.children[1].id || '-') + ' ' + text(r.children[1])),
        hostStyle: p.querySelector('#info-host').getAttribute('style'),
        customList: p.querySelector('#custom-proxy-list').className + ' ' + p.querySelector('#custom-proxy-list').children.length,
      };`);
    assert.deepEqual(got.kids, ['sidebar-close-btn', 'logo', 'section', 'section', 'section', 'custom-proxy-section', 'info-card']);
    assert.deepEqual(got.titles, [
      'fa-solid fa-server Routing Servers',
      'fa-solid fa-route Tunnel Protocol',
      'fa-solid fa-circle-plus Add Custom Proxy',
      'fa-solid fa-layer-group My Proxies',
    ]);
    assert.deepEqual(got.logo, [
      'img#logo-icon  ',
      'span# VELTRAN ',
      'button#login-nav-btn Sign In fa-solid fa-user',
      'button#secret-install-btn Installer Access fa-solid fa-arrow-down-to-bracket',
    ]);
    assert.equal(got.logoImg, 'width:26px;height:26px;border-radius:6px;cursor:pointer Veltran Logo logo-clicker');
    assert.equal(got.close, 'Close menu fa-solid fa-xmark');
    assert.equal(got.login, 'login-trigger-btn Sign In');
    assert.equal(got.secret, 'secret-install');
    assert.deepEqual(got.info, [
      'fa-solid fa-circle-nodes Protocol = info-proto SOCKS5',
      'fa-solid fa-plug Port = info-port 1080',
      'fa-solid fa-server Host = info-host —',
      'fa-solid fa-lock Cipher = - AES-256-GCM',
    ]);
    assert.equal(got.hostStyle, 'font-size:10px;letter-spacing:0');
    assert.equal(got.customList, 'custom-proxy-list 0');
  });

  test('eleven server entries with their data, the first active', async () => {
    const items = await served(`
      return [...doc.querySelectorAll('#main-server-list > li')].map((li) => ({
        cls: li.className,
        data: ['city', 'country', 'lat', 'lon', 'ping', 'host', 'port', 'type'].map((k) => li.dataset[k]),
        parts: [...li.children].map((c) => c.tagName.toLowerCase() + '.' + c.className),
        flag: [...li.querySelector('.srv-flag').textContent].map((c) => String.fromCharCode(c.codePointAt(0) - 0x1f1e6 + 65)).join(''),
        region: li.querySelector('.srv-region').firstChild.textContent,
        tag: li.querySelector('.srv-region .tag') ? li.querySelector('.srv-region .tag').className + ': ' + li.querySelector('.tag').textContent : null,
        city: li.querySelector('.srv-text > .srv-city').textContent,
        ping: li.querySelector('.srv-ping-wrap > .srv-ping').textContent,
      }));`);
    const want = [
      ['US', 'New York', 'United States', '40.7', '-74.0', '12', 443, 'HTTPS', 'US-East', 'tag secure: SSH PROXY'],
      ['US', 'Los Angeles', 'United States', '34.0', '-118.2', '45', 80, 'HTTP', 'US-West', 'tag fast: SSH TUNNEL', 'Los Angeles (Webshare)'],
      ['GB', 'London', 'United Kingdom', '51.5', '-0.1', '22', 443, 'HTTPS', 'UK-London', 'tag secure: Secure'],
      ['DE', 'Frankfurt', 'Germany', '50.1', '8.6', '18', 80, 'HTTP', 'EU-Frankfurt', 'tag stable: Stable'],
      ['NL', 'Amsterdam', 'Netherlands', '52.37', '4.9', '20', 53, 'SOCKS5', 'EU-Amsterdam', 'tag fast: Fast'],
      ['SG', 'Singapore', 'Singapore', '1.3', '103.8', '38', 443, 'HTTPS', 'SG-Central', 'tag fast: Fast'],
      ['CA', 'Toronto', 'Canada', '43.6', '-79.3', '19', 53, 'SOCKS5', 'CA-Toronto', null],
      ['JP', 'Tokyo', 'Japan', '35.6', '139.7', '55', 53, 'SOCKS5', 'JP-Tokyo', 'tag fast: Fast'],
      ['AU', 'Sydney', 'Australia', '-33.8', '151.2', '95', 80, 'HTTP', 'AU-Sydney', null],
      ['BR', 'São Paulo', 'Brazil', '-23.5', '-46.6', '78', 53, 'SOCKS5', 'BR-São Paulo', null],
      ['KR', 'Seoul', 'South Korea', '37.5', '126.9', '62', 53, 'SOCKS5', 'KR-Seoul', null],
    ];
    assert.equal(items.length, want.length);
    const ipv4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
    items.forEach((it, i) => {
      const [flag, city, country, lat, lon, ping, port, type, region, tag, cityLabel] = want[i];
      const [dCity, dCountry, dLat, dLon, dPing, host, dPort, dType] = it.data;
      assert.deepEqual([it.flag, dCity, dCountry, dLat, dLon, dPing, dPort, dType],
        [flag, city, country, lat, lon, ping, String(port), type], `entry ${i + 1}`);
      assert.equal(it.cls, i === 0 ? 'server-item active' : 'server-item');
      assert.deepEqual(it.parts, ['span.srv-flag', 'div.srv-text', 'div.srv-ping-wrap']);
      assert.equal(it.region, region);
      assert.equal(it.tag, tag);
      assert.equal(it.ping, `${ping} ms`);
      if (i === 0) {
        // A host name, and the city label names its domain in brackets.
        assert.doesNotMatch(host, ipv4);
        const domain = host.split('.').slice(-2).join('.');
        assert.equal(it.city, `New York (${domain})`);
      } else if (i === 1) {
        assert.match(host, /webshare/i);
        assert.equal(it.city, cityLabel);
      } else {
        assert.match(host, ipv4, `entry ${i + 1} host`);
        assert.equal(it.city, city);
      }
    });
    assert.equal(items[5].data[5], items[8].data[5], 'entries 6 and 9 share one host');
  });

  test('tunnel entries: hidden checkboxes, SOCKS5 and HTTPS ticked', async () => {
    const items = await served(`
      return [...doc.querySelectorAll('.tunnel-list > label.tunnel-item')].map((l) => {
        const box = l.children[0];
        return [box.type + ' ' + box.name + ' ' + box.value + ' ' + box.dataset.port + ' ' + box.checked,
          [...l.children].slice(1).map((c) => c.className + (c.children.length ? '' : '=' + c.textContent)).join(' '),
          l.querySelector('.t-name').firstChild.textContent, l.querySelector('.t-name .tag').className + ': ' + l.querySelector('.t-name .tag').textContent,
          l.querySelector('.t-text > .t-port').textContent, l.className];
      });`);
    assert.deepEqual(items, [
      ['checkbox tunnel SOCKS5 1080 true', 't-radio= t-text', 'SOCKS5', 'tag fast: Fast', 'Port 1080', 'tunnel-item'],
      ['checkbox tunnel SOCKS4 4145 false', 't-radio= t-text', 'SOCKS4', 'tag legacy: Legacy', 'Port 4145', 'tunnel-item'],
      ['checkbox tunnel HTTP 8080 false', 't-radio= t-text', 'HTTP Proxy', 'tag stable: Stable', 'Port 8080', 'tunnel-item'],
      ['checkbox tunnel HTTPS 443 true', 't-radio= t-text', 'HTTPS Proxy', 'tag secure: Secure', 'Port 443', 'tunnel-item'],
    ]);
  });

  test('custom-proxy form: closed, three rows, SOCKS5 first, no autocomplete', async () => {
    const got = await served(`
      const f = doc.getElementById('proxy-form');
      return {
        head: doc.getElementById('proxy-adder-head').getAttribute('style'),
        icon: doc.getElementById('proxy-adder-icon').getAttribute('style') + ' ' + icons(doc.getElementById('proxy-adder-icon')),
        style: f.className + ' ' + f.getAttribute('style'),
        rows: [...f.querySelectorAll(':scope > .form-row')].map((r) => [...r.children].map((c) =>
          c.id + ' ' + c.className + ' ' + (c.tagName === 'SELECT' ? [...c.options].map((o) => o.value + '=' + o.text).join(',') : c.type + ' "' + c.placeholder + '" ' + c.getAttribute('autocomplete')))),
        button: f.lastElementChild.id + ' ' + f.lastElementChild.className + ' ' + icons(f.lastElementChild) + ' ' + text(f.lastElementChild),
        selected: f.querySelector('select').value,
      };`);
    assert.equal(got.head, 'cursor:pointer;display:flex;justify-content:space-between;align-items:center');
    assert.equal(got.icon, 'color:var(--g);font-size:12px fa-solid fa-caret-down');
    assert.equal(got.style, 'proxy-form display:none;margin-top:4px');
    assert.deepEqual(got.rows, [
      ['cf-host form-input text "Host / IP" off', 'cf-port form-input port-input text "Port" off'],
      ['cf-type form-select SOCKS5=SOCKS5,SOCKS4=SOCKS4,HTTP=HTTP,HTTPS=HTTPS', 'cf-label form-input text "Label (optional)" off'],
      ['cf-user form-input text "Username (opt)" off', 'cf-pass form-input password "Password" off'],
    ]);
    assert.equal(got.button, 'add-proxy-btn add-btn fa-solid fa-plus Add & Test');
    assert.equal(got.selected, 'SOCKS5');
  });
});

test('map canvas: view box, drawing order, hidden lines and hub', async () => {
  const got = await served(`
    const svg = doc.getElementById('world-svg');
    const g = doc.getElementById('map-zoom-group');
    const a = (el, ...names) => names.map((n) => el.getAttribute(n)).join(' ');
    const hub = doc.getElementById('map-hub');
    return {
      layer: [...doc.querySelector('.map-layer').children].map((e) => e.id || e.className),
      svg: [svg.namespaceURI, a(svg, 'viewBox', 'preserveAspectRatio', 'style')],
      group: g.getAttribute('style'),
      order: [...g.children].map((e) => e.tagName + '#' + e.id + (e.children.length ? '(' + e.children.length + ')' : '')),
      home: a(doc.getElementById('home-line'), 'x1', 'y1', 'x2', 'y2', 'stroke-width', 'stroke-dasharray', 'style'),
      marker: a(doc.getElementById('home-marker'), 'r', 'style'),
      tunnel: a(doc.getElementById('tunnel-line'), 'x1', 'y1', 'x2', 'y2', 'stroke-width', 'stroke-dasharray', 'style'),
      hub: [a(hub, 'transform', 'style'), ...[...hub.children].map((c) => c.tagName + ' ' + (c.getAttribute('class') || '') + ' ' + a(c, 'r', 'transform', 'y').trim())],
      icon: hub.querySelector('path.hub-icon').getAttribute('d'),
      label: hub.querySelector('text.hub-label').textContent,
    };`);
  assert.deepEqual(got.layer, ['world-svg', 'map-glow-orb']);
  assert.deepEqual(got.svg, ['http://www.w3.org/2000/svg',
    '-12 0 1024 500 xMidYMid slice width:100%;height:100%;display:block;pointer-events:none']);
  assert.match(got.group, /transform:\s*scale\(1(\.0)?\)/);
  assert.deepEqual(got.order, ['g#grid-lines', 'g#landmass', 'g#markers', 'line#home-line',
    'circle#home-marker', 'line#tunnel-line', 'g#map-hub(5)']);
  assert.equal(got.home, '0 0 500 250 1.5 5,3 stroke:var(--blu);display:none;opacity:0.7');
  assert.equal(got.marker, '5 fill:var(--blu);display:none;filter:drop-shadow(0 0 8px rgba(14,165,233,0.8))');
  assert.equal(got.tunnel, '500 250 500 250 2 8,5 stroke:var(--g);display:none;filter:drop-shadow(0 0 6px rgba(0,255,102,0.8))');
  assert.deepEqual(got.hub, ['translate(500,250) display:none', 'circle hub-ring r1 50', 'circle hub-ring r2 70',
    'circle hub-core 35', 'g  translate(-15,-17) scale(1.6)', 'text hub-label 60']);
  assert.equal(got.icon, 'M12 1L3 5v6c0 5.55 3.84 10.74 9 12 5.16-1.26 9-6.45 9-12V5l-9-4z');
  assert.equal(got.label, 'PROXY ACTIVE');
});

test('power button, route diagram, log panel and counters', async () => {
  const got = await served(`
    const kids = (id) => [...doc.getElementById(id).children].map((e) => e.id || e.className);
    return {
      layer: kids('btn-layer'), group: kids('btn-group'),
      shield: doc.getElementById('shield-btn').title + ' ' + icons(doc.getElementById('shield-btn')),
      label: text(doc.getElementById('btn-label')),
      route: kids('route-diagram'), title: icons(doc.querySelector('.rd-title')) + ' ' + text(doc.querySelector('.rd-title')),
      flow: doc.getElementById('rd-flow').className + ' ' + doc.getElementById('rd-flow').children.length,
      track: doc.getElementById('packet-track').getAttribute('style') + ' ' + kids('packet-track').join(','),
      log: kids('log-panel'),
      header: text(doc.querySelector('.log-panel-title')) + ' ' + icons(doc.querySelector('.log-panel-title')) + ' ' + doc.getElementById('log-panel-close').getAttribute('aria-label'),
      lines: [...doc.getElementById('log-box').children].map((e) => e.className + ': ' + e.textContent),
      stats: [...doc.querySelectorAll('.stat-grid > .stat-card')].map((c) => text(c.querySelector('.stat-lbl')) + ' ' + c.querySelector('.stat-val').id + ' ' + text(c.querySelector('.stat-val'))),
    };`);
  assert.deepEqual(got.layer, ['btn-group', 'btn-label']);
  assert.deepEqual(got.group, ['ripple r1', 'ripple r2', 'ripple r3', 'shield-btn']);
  assert.equal(got.shield, 'Click to Connect fa-solid fa-power-off');
  assert.equal(got.label, 'SOLVIX');
  assert.deepEqual(got.route, ['rd-title', 'rd-flow', 'packet-track']);
  assert.equal(got.title, 'fa-solid fa-diagram-project Routing Path');
  assert.equal(got.flow, 'rd-flow 0');
  assert.equal(got.track, 'display:none packet p1,packet p2,packet p3');
  assert.deepEqual(got.log, ['log-panel-header', 'log-box', 'stat-grid']);
  assert.equal(got.header, 'Connection Logs fa-solid fa-terminal Close logs');
  assert.deepEqual(got.lines, ['log system: [SYSTEM] Veltran v2 ready.']);
  assert.deepEqual(got.stats, ['Data Sent s-sent 0 B', 'Data Recv s-recv 0 B', 'Latency s-ping — ms', 'Uptime s-time 00:00:00']);
});

test('installer dialog: closed, fields, download button disabled', async () => {
  const got = await served(`
    const m = doc.getElementById('installer-modal');
    const body = m.querySelector('.v-modal > .v-body');
    return {
      cls: m.className + ' > ' + [...m.children].map((e) => e.className),
      head: icons(m.querySelector('.v-head')) + ' ' + text(m.querySelector('.v-head')),
      body: [...body.children].map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : '')),
      intro: body.querySelector('p').innerHTML,
      fields: [...body.querySelectorAll('input')].map((i) => i.id + ' ' + i.type + ' "' + i.placeholder + '" ' + (i.getAttribute('maxlength') || '')),
      send: text(doc.getElementById('v-send-btn')),
      alert: body.querySelectorAll('p')[1].getAttribute('style') + ' ' + text(body.querySelectorAll('p')[1]),
      dl: [doc.getElementById('v-dl-btn').disabled, doc.getElementById('v-dl-btn').innerHTML.trim().replace(/"/g, "'")],
      close: doc.getElementById('v-modal-close').className + ' ' + text(doc.getElementById('v-modal-close')),
    };`);
  assert.equal(got.cls, 'modal-overlay > v-modal');
  assert.equal(got.head, 'fa-solid fa-shield-halved Security Verification');
  assert.deepEqual(got.body, ['p', 'div.v-form', 'div.v-input-wrap', 'div#v-msg.v-msg', 'p', 'button#v-dl-btn.v-dl-btn', 'button#v-modal-close.v-close']);
  assert.equal(got.intro, '<b>VELTRAN Dashboard</b>: A high-speed, secure tunneling terminal designed for advanced network routing and privacy protection. Identify yourself to receive a 2-hour encrypted access token.');
  assert.deepEqual(got.fields, ['v-user-name text "Full Name" ', 'v-user-email email "Your Email Address" ', 'v-code-input text "Alphanumeric Code" 8']);
  assert.equal(got.send, 'Request Access');
  assert.equal(got.alert, 'font-size:9px;color:var(--mut);margin-bottom:10px;text-align:center Security Alert: All generated tokens expire after 2 hours.');
  assert.deepEqual(got.dl, [true, "<i class='fa-solid fa-chevron-down' style='font-size:9px;opacity:0.6'></i> Download Installer"]);
  assert.equal(got.close, 'v-close Close Terminal');
});

describe('inline script', () => {
  test('the page loads as served without errors of its own', async () => {
    const p = await dash.openPage();
    const warnings = [];
    p.on('console', (m) => warnings.push(`${m.type()} ${m.text()}`));
    await p.goto(`${BASE}/`, { waitUntil: 'load' });
    assert.deepEqual(p.errors.map(String), []);
    assert.equal(await p.title(), 'Veltran — Advanced Proxy Dashboard');
    await p.context().close();
  });

  test('registers the service worker at /sw.js for the whole origin, or says why not', async () => {
    const worker = 'self.addEventListener("install", () => self.skipWaiting());';
    for (const [route, want] of [
      [{ status: 200, contentType: 'text/javascript', body: worker }, /^log \[PWA\] Service worker registered: http:\/\/127\.0\.0\.1:8080\/$/],
      [{ status: 404, contentType: 'text/plain', body: '404 page not found\n' }, /^warning \[PWA\] SW registration failed: /],
    ]) {
      const p = await dash.openPage({ script: false, serviceWorkers: 'allow', routes: { '/sw.js': route } });
      const lines = [];
      const seen = new Promise((resolve) => p.on('console', (m) => {
        if (m.text().startsWith('[PWA]')) { lines.push(`${m.type()} ${m.text()}`); resolve(); }
      }));
      await p.goto(`${BASE}/`);
      await seen;
      assert.equal(lines.length, 1);
      assert.match(lines[0], want);
      await p.context().close();
    }
  });

  test('an install prompt enables the download button, which then asks for it', async () => {
    const p = await dash.openPage({ script: false });
    await p.goto(`${BASE}/`);
    for (const outcome of ['accepted', 'dismissed']) {
      const state = await p.evaluate(async (outcome) => {
        const e = new Event('beforeinstallprompt', { cancelable: true });
        let prompted = 0;
        e.prompt = () => { prompted++; };
        e.userChoice = Promise.resolve({ outcome });
        window.dispatchEvent(e);
        const btn = document.getElementById('v-dl-btn');
        const before = { defaultPrevented: e.defaultPrevented, disabled: btn.disabled,
          html: btn.innerHTML.replace(/"/g, "'") };
        btn.click();
        await e.userChoice;
        await new Promise((r) => queueMicrotask(r));
        return { ...before, prompted, msg: document.getElementById('v-msg').textContent };
      }, outcome);
      assert.deepEqual(state, {
        defaultPrevented: true,
        disabled: false,
        html: "<i class='fa-solid fa-download' style='font-size: 9px; opacity: 0.7;'></i> Install App",
        prompted: 1,
        msg: outcome === 'accepted' ? 'APP INSTALLED SUCCESSFULLY' : 'Install cancelled.',
      });
    }
    // The prompt was used up: the next click takes the download path.
    const [download] = await Promise.all([
      p.waitForEvent('download'),
      p.evaluate(() => document.getElementById('v-dl-btn').click()),
    ]);
    assert.equal(download.url(), `${BASE}/veltrane.exe`);
    assert.equal(download.suggestedFilename(), 'veltrane.exe');
    assert.equal(await p.textContent('#v-msg'), 'Downloading Veltrane Core Engine Installer...');
    assert.equal(await p.locator('a[download]').count(), 0);
    await p.context().close();
  });
});
