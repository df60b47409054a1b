// The dashboard script's frame: the sign-in gate, the log, the world map, the tunnel choice with
// its route diagram, and IP discovery.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { startDashboard } from './harness.mjs';
import {
  ABORT, ICANHAZ, IPAPI, IPIFY, MIRROR, advanceUntil, json, openWith, text, until, waitLog,
} from './fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const worldFile = readFileSync(path.join(here, '../../internal/webui/static/world.geo.json'), 'utf8');

let dash;
before(async () => { dash = await startDashboard(); });
after(async () => dash?.stop());

const IP_HOSTS = [IPAPI, IPIFY, ICANHAZ];
const open = (opts = {}) => openWith(dash, '/', opts);
const textOf = (page, sel) => page.$eval(sel, (e) => e.textContent);

describe('sign-in gate', () => {
  test('a guest goes straight to the sign-in page and nothing else happens', async () => {
    for (const storage of [{}, { zr_session: '' }]) {
      const page = await openWith(dash, '/', { signedIn: false, storage, clock: false });
      await page.waitForURL((u) => u.pathname === '/login.html');
      const fromDashboard = page.requests.filter((r) =>
        r.path.startsWith('/api/') || IP_HOSTS.includes(r.host) || r.host === MIRROR ||
        r.path === '/world.geo.json');
      assert.deepEqual(fromDashboard, []);
      await page.context().close();
    }
  });

  test('a signed-in user keeps the page; the sign-in button says so and leads to the sign-in page', async () => {
    const page = await open();
    const btn = await page.$eval('#login-nav-btn', (b) =>
      [b.title, b.getAttribute('aria-label'), b.querySelector('i').className]);
    assert.deepEqual(btn, ['Signed In ✓', 'Signed In', 'fa-solid fa-user-shield']);
    // The sign-in page finds the token and sends the browser back.
    const toLogin = page.waitForRequest((r) => r.url().endsWith('/login.html'));
    await page.click('#login-nav-btn');
    await toLogin;
    await page.waitForURL((u) => u.pathname === '/');
    await page.context().close();
  });

  test('a token removed while the page is open: a tunnel change is dropped and leads to sign-in', async () => {
    const page = await open();
    await page.evaluate(() => localStorage.removeItem('zr_session'));
    await page.click('label.tunnel-item:has(input[value="SOCKS4"])');
    await page.waitForURL((u) => u.pathname === '/login.html');
    await page.context().close();
  });
});

describe('log', () => {
  test('outside text is shown as typed and the four tags are styled', async () => {
    const ip = '<img src=x onerror=alert(1)>[DNS] & [KEEP]';
    const page = await open({ hosts: { [IPAPI]: json({ ip }) } });
    await waitLog(page, `[NET] IP Discovery: ${ip} (via ${IPAPI})`);
    const entry = await page.$eval('#log-box .log.info:last-child', (e) => ({
      imgs: e.querySelectorAll('img').length,
      tags: [...e.querySelectorAll('span')].map((s) => [s.className, s.textContent]),
    }));
    assert.deepEqual(entry, { imgs: 0, tags: [['tag-dns', '[DNS]'], ['tag-keep', '[KEEP]']] });
    assert.equal(await textOf(page, '#real-ip'), ip);
    await page.context().close();
  });

  test('the log keeps its newest 200 entries, the ready line going first', async () => {
    const page = await open();
    await waitLog(page, '[ERR] All IP discovery services failed.');
    const before = await page.$$eval('#log-box > *', (els) => els.length);
    // Each server click logs one line.
    const click = (n) => page.$eval('.server-item', (item, n) => { for (let i = 0; i < n; i++) item.click(); }, n);
    await click(201 - before);
    const box = () => page.$eval('#log-box', (b) => [b.childElementCount, b.firstElementChild.textContent]);
    const [count, first] = await box();
    assert.equal(count, 200);
    assert.doesNotMatch(first, /Veltran v2 ready/);
    await click(1);
    const [count2, first2] = await box();
    assert.equal(count2, 200);
    assert.notEqual(first2, first);
    await page.context().close();
  });
});

describe('world map', () => {
  const rings = JSON.parse(worldFile).features.reduce((n, f) =>
    n + (f.geometry.type === 'Polygon' ? f.geometry.coordinates.length
      : f.geometry.coordinates.reduce((m, p) => m + p.length, 0)), 0);

  const land = (page) => page.$$eval('#landmass path', (ps) => ps.map((p) => [p.getAttribute('class'), p.getAttribute('d')]));

  test('graticule, two land paths per ring and one marker per server item', async () => {
    const page = await open();
    await page.waitForFunction(() => document.querySelectorAll('#landmass path').length > 0);
    const paths = await land(page);
    assert.equal(paths.length, 2 * rings);
    for (let i = 0; i < paths.length; i += 2) {
      assert.equal(paths[i][0], 'land-fill');
      assert.equal(paths[i + 1][0], 'land-stroke');
      assert.equal(paths[i][1], paths[i + 1][1]);
    }
    assert.match(paths[0][1], /^M-?\d+\.\d,-?\d+\.\d( L-?\d+\.\d,-?\d+\.\d)+ Z$/);
    assert.equal(await page.$$eval('#grid-lines line.grid-line', (l) => l.length), 12);
    // The equator and the prime meridian cross at the hub.
    const eq = await page.$eval('#grid-lines line:nth-child(3)', (l) =>
      ['x1', 'y1', 'x2', 'y2'].map((a) => Number(l.getAttribute(a))));
    assert.deepEqual(eq, [0, 250, 1000, 250]);

    const markers = await page.$$eval('#markers > g', (gs) => gs.map((g) => ({
      city: g.getAttribute('data-city'),
      parts: [...g.children].map((c) => c.getAttribute('class')),
      at: [Number(g.querySelector('.m-dot').getAttribute('cx')), Number(g.querySelector('.m-dot').getAttribute('cy'))],
    })));
    const items = await page.$$eval('.server-item', (is) => is.map((i) => i.dataset.city));
    assert.deepEqual(markers.map((m) => m.city), items);
    assert.deepEqual(markers[0].parts, ['m-pulse', 'm-dot sel', 'm-label sel']);
    assert.deepEqual(markers[1].parts, ['m-pulse', 'm-dot', 'm-label']);
    // New York, 40.7 N 74.0 W.
    assert.ok(Math.abs(markers[0].at[0] - 294.44) < 0.01 && Math.abs(markers[0].at[1] - 136.94) < 0.01);
    await page.context().close();
  });

  test('a short local file falls back to the mirror; when both fail the map has no land', async () => {
    let page = await open({ api: { '/world.geo.json': json({ x: 1 }) }, hosts: { [MIRROR]: text(worldFile) } });
    await page.waitForFunction(() => document.querySelectorAll('#landmass path').length > 0);
    assert.equal((await land(page)).length, 2 * rings);
    assert.equal(page.requests.filter((r) => r.host === MIRROR).length, 1);
    await page.context().close();

    page = await open({ api: { '/world.geo.json': text('{"type":') }, hosts: { [MIRROR]: ABORT } });
    await until(() => page.requests.some((r) => r.host === MIRROR));
    await page.waitForTimeout(300);
    assert.equal((await land(page)).length, 0);
    assert.equal(await page.$$eval('#markers > g', (g) => g.length), 11);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('tunnel choice and route diagram', () => {
  const diagram = (page) => page.$$eval('#rd-flow > *', (els) => els.map((e) =>
    e.classList.contains('rd-node')
      ? [e.id, e.querySelector('i').className, e.querySelector('.rd-node-label').textContent,
        e.querySelector('.rd-node-val').id, e.querySelector('.rd-node-val').textContent]
      : ['arrow', e.querySelector('.rd-arrow-tag').textContent]));
  const card = (page) => page.$$eval('#info-proto, #info-port, #info-host', (els) => els.map((e) => e.textContent));

  test('on a phone the five-node path starts in view and scrolls sideways', async () => {
    const page = await openWith(dash, '/', { viewport: { width: 360, height: 740 } });
    const box = await page.$eval('#rd-flow', (f) => {
      const first = f.firstElementChild.getBoundingClientRect();
      const flow = f.getBoundingClientRect();
      return { first: first.left, flow: flow.left, overflows: f.scrollWidth > f.clientWidth };
    });
    assert.ok(box.overflows, 'five nodes do not fit 360 px: the row scrolls');
    assert.ok(box.first >= box.flow - 0.5, `first node at ${box.first}, row begins at ${box.flow}`);
    await page.context().close();
  });

  test('the default boxes give five nodes; unticking all gives SOCKS5 on 1080', async () => {
    const page = await open();
    assert.deepEqual(await diagram(page), [
      ['rdn-you', 'fa-solid fa-laptop', 'Your Device', 'rdn-you-val', '—'],
      ['arrow', 'Encrypted'],
      ['rdn-tunnel-0', 'fa-solid fa-key', 'Tunnel 1', 'rdn-tunnel-0-val', 'SOCKS5'],
      ['arrow', 'Port 1080'],
      ['rdn-tunnel-1', 'fa-solid fa-key', 'Tunnel 2', 'rdn-tunnel-1-val', 'HTTPS'],
      ['arrow', 'Port 443'],
      ['rdn-proxy', 'fa-solid fa-server', 'Proxy Server', 'rdn-proxy-val', 'us1.fastssh.com'],
      ['arrow', 'Exit'],
      ['rdn-inet', 'fa-solid fa-globe', 'Internet', 'rdn-inet-val', 'Anonymous'],
    ]);
    assert.deepEqual(await card(page), ['SOCKS5 + HTTPS', '1080, 443', 'us1.fastssh.com']);
    const selected = () => page.$$eval('.tunnel-item.selected input', (is) => is.map((i) => i.value));
    assert.deepEqual(await selected(), ['SOCKS5', 'HTTPS']);

    await page.click('label.tunnel-item:has(input[value="SOCKS5"])');
    await page.click('label.tunnel-item:has(input[value="HTTPS"])');
    assert.deepEqual(await selected(), []);
    const d = await diagram(page);
    assert.equal(d.filter((p) => p[0] !== 'arrow').length, 4);
    assert.deepEqual(d[2], ['rdn-tunnel-0', 'fa-solid fa-key', 'Tunnel 1', 'rdn-tunnel-0-val', 'SOCKS5']);
    assert.deepEqual(d[3], ['arrow', 'Port 1080']);
    assert.deepEqual((await card(page)).slice(0, 2), ['SOCKS5', '1080']);

    await page.click('label.tunnel-item:has(input[value="SOCKS4"])');
    await page.click('label.tunnel-item:has(input[value="HTTP"])');
    assert.deepEqual((await card(page)).slice(0, 2), ['SOCKS4 + HTTP', '4145, 8080']);
    await page.context().close();
  });
});

describe('IP discovery', () => {
  const displays = (page) => page.$$eval('#real-ip, #real-ip-mob', (els) => els.map((e) => e.textContent));
  const asked = (page) => page.requests
    .filter((r) => r.path === '/api/ip' || IP_HOSTS.includes(r.host))
    .map((r) => (r.path === '/api/ip' ? 'ip' : r.host));

  test('sources in order until one answers; its position moves the home point', async () => {
    const page = await open({
      api: { '/api/ip': json({ ip: '—' }), '/api/proxy/check': json({ alive: true }) },
      hosts: { [IPAPI]: json({ error: true, latitude: 0, longitude: 13.4 }), [IPIFY]: json({ ip: '203.0.113.7', latitude: 52.5 }) },
    });
    await waitLog(page, `[NET] IP Discovery: 203.0.113.7 (via ${IPIFY})`);
    assert.deepEqual(asked(page), ['ip', IPAPI, IPIFY]);
    assert.deepEqual(await displays(page), ['203.***.***.7', '203.***.***.7']);
    assert.equal(await textOf(page, '#rdn-you-val'), '203.***.***.7');
    // The route is drawn from latitude 52.5 (the first answer said 0) and longitude 13.4.
    await page.click('#shield-btn');
    await advanceUntil(page, () => document.getElementById('home-marker').style.display !== 'none');
    const home = await page.$eval('#home-marker', (c) => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))]);
    assert.ok(Math.abs(home[0] - 537.22) < 0.01 && Math.abs(home[1] - 104.17) < 0.01, String(home));
    await page.context().close();
  });

  test('masking: dotted quads only', async () => {
    for (const [ip, shown] of [['198.51.100.23', '198.***.***.23'], ['2001:db8::1', '2001:db8::1'],
      ['host.example', 'host.example'], ['1.2.3.4.5', '1.2.3.4.5']]) {
      const page = await open({ hosts: { [ICANHAZ]: text(`  ${ip}\n`) } });
      await waitLog(page, `[NET] IP Discovery: ${ip} (via ${ICANHAZ})`);
      assert.deepEqual(await displays(page), [shown, shown]);
      await page.context().close();
    }
  });

  test('every source failing shows OFFLINE and logs once per run, every 60 s', async () => {
    const page = await open({ hosts: { [IPAPI]: text('not json'), [IPIFY]: ABORT, [ICANHAZ]: ABORT } });
    await waitLog(page, '[ERR] All IP discovery services failed.');
    assert.deepEqual(asked(page), ['ip', IPAPI, IPIFY, ICANHAZ]);
    assert.deepEqual(await displays(page), ['OFFLINE', 'OFFLINE']);
    assert.equal(await page.$eval('#log-box .log.error:last-child', (e) => e.textContent.endsWith('failed.')), true);
    await page.clock.runFor(60000);
    await page.waitForFunction(() => [...document.querySelectorAll('#log-box .log.error')].length === 2);
    assert.equal(asked(page).length, 8);
    await page.context().close();
  });
});
