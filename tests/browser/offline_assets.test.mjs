// With the engine's own backend (--dashboard-api) and no network at all, both pages keep their
// looks from the engine's local copies: every icon is drawn from the icon font, the text is set in
// the page's own families, and no style sheet, font or image is asked of another site. Only the
// IP-echo services, whose answers are the point, are asked outside.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { BASE, isLoopback, startDashboard } from './harness.mjs';
import { ICANHAZ, IPAPI, IPIFY, signInOn } from './fixtures.mjs';

let dash;
before(async () => { dash = await startDashboard({ args: ['--dashboard-api'] }); });
after(async () => dash?.stop());

// A page whose every request for another site is aborted, never answered by a fixture, and
// recorded with its kind.
async function openOffline({ serviceWorkers } = {}) {
  const page = await dash.openPage({ signedIn: false, serviceWorkers });
  await page.context().route('**/*', (route) =>
    isLoopback(route.request().url()) ? route.fallback() : route.abort('internetdisconnected'));
  const foreign = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (/^https?:$/.test(u.protocol) && u.origin !== BASE) {
      foreign.push({ host: u.hostname, type: r.resourceType() });
    }
  });
  page.foreign = foreign;
  return page;
}

// Nothing but the address services' own requests left the origin.
function assertStayedHome(page) {
  const ipEcho = new Set([IPAPI, IPIFY, ICANHAZ]);
  assert.deepEqual(page.foreign.filter((r) => !ipEcho.has(r.host) || !['fetch', 'xhr'].includes(r.type)), []);
}

// The fonts the browser drew each visible icon with, by its own account.
async function drawnIconFonts(page) {
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('[class*="fa-"]')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && getComputedStyle(el).visibility === 'visible' &&
          getComputedStyle(el, '::before').content !== 'none') {
        el.setAttribute('data-drawn-icon', '');
      }
    }
  });
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '[data-drawn-icon]' });
    const out = [];
    for (const nodeId of nodeIds) {
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      out.push(fonts.filter((f) => f.isCustomFont).map((f) => f.familyName));
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

// Every icon of the page: its glyph, the font face that draws it (loaded), and the glyph's width
// in that face. Icons in closed panels are measured too, their face loaded the way showing them
// would load it.
function icons(page) {
  return page.evaluate(async () => {
    await document.fonts.ready;
    const out = [];
    for (const el of document.querySelectorAll('[class*="fa-"]')) {
      const before = getComputedStyle(el, '::before');
      const glyph = before.content.replace(/^"|"$/g, '');
      if (before.content === 'none' || !glyph) continue;
      const family = before.fontFamily.split(',')[0].trim().replace(/^"|"$/g, '');
      const font = `${before.fontWeight} 16px "${family}"`;
      await document.fonts.load(font, glyph);
      const faces = [...document.fonts].filter((f) => f.family.replace(/^"|"$/g, '') === family &&
        f.weight === before.fontWeight && f.status === 'loaded');
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = font;
      out.push({ icon: el.className, family, loaded: faces.length > 0 && document.fonts.check(font, glyph),
        width: ctx.measureText(glyph).width });
    }
    return out;
  });
}

// The body's first family, and whether a loaded face of it serves the body's weight.
function bodyFont(page) {
  return page.evaluate(async () => {
    await document.fonts.ready;
    const cs = getComputedStyle(document.body);
    const family = cs.fontFamily.split(',')[0].trim().replace(/^["']|["']$/g, '');
    const loaded = [...document.fonts].some((f) => f.family.replace(/^"|"$/g, '') === family &&
      f.status === 'loaded');
    return { family, loaded: loaded && document.fonts.check(`${cs.fontWeight} 16px "${family}"`) };
  });
}

async function assertOwnLooks(page, family) {
  const found = await icons(page);
  assert.ok(found.length > 0, 'the page shows icons');
  for (const i of found) {
    assert.match(i.family, /^Font Awesome 6 (Free|Brands)$/, i.icon);
    assert.ok(i.loaded, `${i.icon}: ${i.family} not loaded`);
    assert.ok(i.width > 0, `${i.icon}: no glyph`);
  }
  assert.deepEqual(await bodyFont(page), { family, loaded: true });
  const drawn = await drawnIconFonts(page);
  assert.ok(drawn.length > 0, 'some icon is on screen');
  for (const fonts of drawn) assert.match(fonts.join(), /^Font Awesome 6 (Free|Brands)/);
  assertStayedHome(page);
}

test('sign-in page, then the dashboard after signing in: own icons and fonts, nothing outside', async () => {
  const page = await openOffline();
  await page.goto(`${BASE}/login.html`);
  await page.waitForLoadState('load');
  await assertOwnLooks(page, 'Outfit');

  await signInOn(page);
  await page.waitForLoadState('load');
  await assertOwnLooks(page, 'Outfit');
  assert.deepEqual(page.errors, []);
});

test('the offline worker: a cache of its own, the local copies in it, the state stream left alone', async () => {
  const page = await openOffline({ serviceWorkers: 'allow' });
  // A page as the worker stores it without the option, under that mode's cache name, put there
  // from a document that registers no worker, so that it is there before one starts.
  await page.goto(`${BASE}/manifest.json`);
  await page.evaluate(async () => {
    const plain = await (await fetch('/login.html')).text();
    const outside = plain.replace(/href="\/assets\/[^"]+"/g, 'href="https://cdn.example/x.css"');
    await (await caches.open('veltran-v2')).put('/login.html', new Response(outside,
      { headers: { 'Content-Type': 'text/html; charset=utf-8' } }));
  });
  await page.evaluate(() => localStorage.setItem('zr_session', 'browser-test'));
  await page.goto(`${BASE}/`);  // the dashboard registers the worker
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  const caches = await page.evaluate(async () => {
    const out = {};
    for (const n of await caches.keys()) {
      out[n] = (await (await caches.open(n)).keys()).map((r) => new URL(r.url).pathname);
    }
    return out;
  });
  assert.deepEqual(Object.keys(caches), ['local-veltran-v2']);
  const stored = caches['local-veltran-v2'];
  for (const p of ['/login.html', '/assets/fonts/fonts.css', '/assets/fontawesome/css/all.min.css',
    '/assets/fontawesome/webfonts/fa-solid-900.woff2', '/assets/fonts/outfit/outfit-latin-400-normal.woff2']) {
    assert.ok(stored.includes(p), p);
  }

  // The engine gone: the sign-in page from the worker, with its looks; the state stream is not
  // answered for the network.
  await dash.engine.stop();
  await page.goto(`${BASE}/login.html`);
  await page.waitForLoadState('load');
  await assertOwnLooks(page, 'Outfit');
  assert.deepEqual(await page.evaluate(async () => {
    const state = await fetch('/api/state').then((r) => `answered ${r.status}`, (e) => e.name);
    const nodes = await fetch('/api/nodes').then((r) => r.text());
    return [state, nodes];
  }), ['TypeError', '{"error":"Offline — API unavailable."}']);
});
