// The service worker: its shell cache, what it refuses to keep, and the dashboard with the engine
// gone.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { BASE, startDashboard } from './harness.mjs';
import { IPAPI, json, openWith, waitLog } from './fixtures.mjs';

let dash;
before(async () => { dash = await startDashboard(); });
after(async () => dash?.stop());

const SHELL = ['/', '/index.html', '/login.html', '/style.css', '/app.js', '/logo.png', '/manifest.json', '/world.geo.json'];

const cacheKeys = (page) => page.evaluate(async () => {
  const names = await caches.keys();
  const out = {};
  for (const n of names) out[n] = (await (await caches.open(n)).keys()).map((r) => r.url);
  return out;
});

let page;

test('registered with scope /, the shell cached, earlier entries it would not keep dropped', async () => {
  page = await openWith(dash, '/login.html', { signedIn: false, serviceWorkers: 'allow', clock: false,
    hosts: { [IPAPI]: json({ ip: '198.51.100.9' }) } });
  // What an earlier worker might have left: an address answer, a redirected entry, a font sheet,
  // and a cache of another name.
  await page.evaluate(async () => {
    const c = await caches.open('veltran-v2');
    await c.put('https://ipapi.co/json/', new Response('{"ip":"203.0.113.1"}', { headers: { 'Content-Type': 'application/json' } }));
    await c.put('https://fonts.example/a.css', new Response('a{}', { headers: { 'Content-Type': 'text/css' } }));
    const redirected = await fetch('/app.js/');
    if (!redirected.redirected) throw new Error('expected a redirect');
    await c.put('/app.js/', redirected);
    await (await caches.open('old-shell')).put('/x', new Response('x'));
    localStorage.setItem('zr_session', 'tok');
  });
  await page.goto(`${BASE}/`);
  const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
  assert.equal(scope, `${BASE}/`);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  const keys = await cacheKeys(page);
  assert.deepEqual(Object.keys(keys), ['veltran-v2']);
  const paths = keys['veltran-v2'].map((u) => (u.startsWith(BASE) ? u.slice(BASE.length) : u));
  assert.deepEqual(paths.filter((p) => p.startsWith('/')).sort(), [...SHELL].sort());
  assert.deepEqual(paths.filter((p) => !p.startsWith('/')), ['https://fonts.example/a.css']);
  const index = await page.evaluate(async () => {
    const r = await (await caches.open('veltran-v2')).match('/index.html');
    return [r.status, r.redirected, (await r.text()).includes('id="world-svg"')];
  });
  assert.deepEqual(index, [200, false, true]);
});

test('a navigation to /index.html shows the dashboard', async () => {
  const res = await page.goto(`${BASE}/index.html`);
  assert.equal(res.status(), 200);
  assert.equal(new URL(page.url()).pathname, '/index.html');
  assert.equal(await page.$$eval('#world-svg, #shield-btn', (e) => e.length), 2);
});

test('the address services\' answers are never stored', async () => {
  await page.reload();
  await waitLog(page, `[NET] IP Discovery: 198.51.100.9 (via ${IPAPI})`);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  const urls = (await cacheKeys(page))['veltran-v2'];
  assert.equal(urls.filter((u) => u.includes(IPAPI)).length, 0);
  // And /api/ answers pass through unchanged while the engine runs.
  assert.deepEqual(await page.evaluate(async () => {
    const r = await fetch('/api/login', { method: 'POST' });
    return [r.status, await r.text()];
  }), [404, '404 page not found\n']);
});

test('with the engine stopped: the dashboard from the cache, /api/ with the offline answer', async () => {
  await dash.engine.stop();
  await page.goto(`${BASE}/`);
  assert.equal(await page.$$eval('#world-svg', (e) => e.length), 1);
  assert.deepEqual(await page.evaluate(async () => {
    const r = await fetch('/api/ip');
    return [r.status, r.headers.get('Content-Type'), await r.text()];
  }), [200, 'application/json', '{"error":"Offline — API unavailable."}']);
  // A page never cached falls back to the dashboard on navigation.
  await page.goto(`${BASE}/nowhere`);
  assert.equal(await page.$$eval('#world-svg', (e) => e.length), 1);
  assert.equal(await page.evaluate(async () => (await (await fetch('/login.html')).text()).includes('id="step-email"')), true);
});
