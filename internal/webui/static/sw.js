// Offline shell: keeps the dashboard's files in cache storage and answers from there, so the
// pages still open while the engine is away.
'use strict';

const CACHE = 'veltran-v2';
const SHELL = [
  '/',
  '/index.html',
  '/login.html',
  '/style.css',
  '/app.js',
  '/logo.png',
  '/manifest.json',
  '/world.geo.json',
];
const OFFLINE_API = JSON.stringify({ error: 'Offline — API unavailable.' });

// A redirected answer cannot be handed to a navigation: keep a plain copy of it instead.
async function plain(res) {
  if (!res.redirected) return res;
  return new Response(await res.blob(), {
    status: res.status,
    statusText: res.statusText,
    headers: res.headers,
  });
}

// Fills the shell: every entry or none.
async function fillShell() {
  const answers = await Promise.all(SHELL.map(async (path) => {
    const res = await fetch(path, { cache: 'no-store' });
    if (!res.ok) throw new TypeError(path + ' answered ' + res.status);
    return [path, await plain(res)];
  }));
  const cache = await caches.open(CACHE);
  await Promise.all(answers.map(([path, res]) => cache.put(path, res)));
}

function sameOrigin(url) {
  return new URL(url).origin === self.location.origin;
}

function isStyleOrFont(contentType) {
  return /^text\/css\b|^font\/|^application\/(x-)?font|woff2?\b|\b(ttf|otf)\b/i.test(contentType || '');
}

// Answers from other origins are kept only when they are style sheets or fonts: anything else
// (an address service's answer, above all) would be frozen at its first value.
function storable(req, res) {
  if (req.method !== 'GET' || !res || res.status !== 200 || res.redirected) return false;
  if (sameOrigin(req.url)) return true;
  return req.destination === 'style' || req.destination === 'font' ||
      isStyleOrFont(res.headers.get('Content-Type'));
}

// Drops what an earlier worker may have stored that this one would not.
async function pruneCache() {
  const cache = await caches.open(CACHE);
  const keys = await cache.keys();
  await Promise.all(keys.map(async (req) => {
    const res = await cache.match(req);
    const redirected = res && (res.redirected || (res.url && res.url !== req.url));
    const foreign = !sameOrigin(req.url) &&
        !(res && isStyleOrFont(res.headers.get('Content-Type')));
    if (!res || redirected || foreign) await cache.delete(req);
  }));
}

self.addEventListener('install', (event) => {
  event.waitUntil(fillShell().catch((err) => {
    console.warn('[SW] Could not cache some files:', err);
  }));
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    const names = await caches.keys();
    await Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n)));
    await pruneCache();
    // Pages come under this worker only once the cache holds nothing it would not keep.
    await self.clients.claim();
  })());
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  const url = new URL(req.url);

  // The state stream is the network's alone: an answer made up here would end the page's
  // EventSource for good, where a failed connection has it try again.
  if (sameOrigin(req.url) && url.pathname === '/api/state') return;

  if (url.pathname.startsWith('/api/')) {
    event.respondWith(fetch(req).catch(() => new Response(OFFLINE_API, {
      status: 200,
      headers: { 'Content-Type': 'application/json' },
    })));
    return;
  }

  event.respondWith((async () => {
    const hit = await caches.match(req);
    if (hit) return hit;
    try {
      const res = await fetch(req);
      if (storable(req, res)) {
        const copy = res.clone();
        event.waitUntil(caches.open(CACHE).then((cache) => cache.put(req, copy)));
      }
      return res;
    } catch (err) {
      if (req.mode === 'navigate') {
        const shell = await caches.match('/index.html');
        if (shell) return shell;
      }
      throw err;
    }
  })());
});
