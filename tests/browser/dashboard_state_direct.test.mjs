// The dashboard follows the engine's own state with --dashboard-api alone (no route mode): a
// connect is DIRECT, the traffic counters are the engine's, and bad input from the engine's side
// (markup in a Region, ten thousand nodes, refused credentials) still leaves a clear page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { startDashboard } from './harness.mjs';
import { addProxy, json, openWith, startSocks5, waitLog, waitLook } from './fixtures.mjs';

let dash;
let upstream;
let echo;
before(async () => {
  dash = await startDashboard({ args: ['--dashboard-api'] });
  upstream = await startSocks5();
  echo = net.createServer((s) => { s.on('error', () => {}); s.pipe(s); });
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
});
after(async () => {
  upstream?.close();
  echo?.close();
  await dash?.stop();
});

// Sends `size` bytes through the engine's SOCKS5 port to the echo server and reads them back.
function tunnel(size) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port: 1080 });
    s.on('error', reject);
    let stage = 0;
    let got = 0;
    let head = Buffer.alloc(0);
    s.on('connect', () => s.write(Buffer.from([5, 1, 0])));
    s.on('data', (d) => {
      if (stage < 2) {
        head = Buffer.concat([head, d]);
        if (stage === 0 && head.length >= 2) {
          head = head.subarray(2);
          stage = 1;
          const req = Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, 0, 0]);
          req.writeUInt16BE(echo.address().port, 8);
          s.write(req);
        }
        if (stage === 1 && head.length >= 10) {
          stage = 2;
          got += head.length - 10;
          s.write(Buffer.alloc(size, 0x61));
        }
        return;
      }
      got += d.length;
      if (got >= size) {
        s.end();
        resolve();
      }
    });
  });
}

test('a connect without route mode is DIRECT; the counters and a remote disconnect follow', async () => {
  const page = await openWith(dash, '/', { clock: false });
  await waitLook(page, 'UNPROTECTED | DISCONNECTED');
  await addProxy(page, { host: '127.0.0.1', port: upstream.address().port, label: 'Loop' });
  await page.waitForSelector('.cp-card .cp-badge.ok');
  await page.click('.cp-card[data-idx="0"]');
  await page.click('#shield-btn');
  await waitLook(page, 'UNPROTECTED | DIRECT — ROUTE MODE OFF');
  assert.equal(await page.isDisabled('#shield-btn'), false);
  assert.equal(await page.evaluate(() => document.getElementById('shield-btn').classList.contains('on')), true);
  // No tunnel has been made yet: the counters are the engine's zero, not a page's guess.
  assert.deepEqual([await page.textContent('#s-sent'), await page.textContent('#s-recv')], ['0 B', '0 B']);

  await tunnel(3 * 1024 * 1024 + 512 * 1024);
  await page.waitForFunction(() => document.getElementById('s-recv').textContent === '3.5 MiB', null,
    { timeout: 4_000 });
  assert.equal(await page.textContent('#s-sent'), '3.5 MiB');

  // A click follows the engine's `connected`: DIRECT is connected, so it disconnects.
  await page.click('#shield-btn');
  await waitLook(page, 'UNPROTECTED | DISCONNECTED');
  const lines = await page.$$eval('#log-box .log', (els) => els.map((e) => e.textContent));
  for (const fake of [/\[BACKEND\]/, /\[PROBE\]/, /\[DNS\]/, /\[ENC\]/, /\[KEEP\]/, /Link stable/]) {
    assert.ok(!lines.some((l) => fake.test(l)), `${fake} in the log`);
  }
  assert.ok(lines.some((l) => l.includes('[ENGINE] Connected to Custom: Loop')));
  assert.ok(lines.some((l) => l.includes('[ENGINE] Disconnected.')));

  // Connected elsewhere, then disconnected elsewhere: each shows within 2 s.
  await fetch('http://127.0.0.1:1080/connect', { method: 'POST' });
  await waitLook(page, 'UNPROTECTED | DIRECT — ROUTE MODE OFF', 2_500);
  await fetch('http://127.0.0.1:1080/disconnect', { method: 'POST' });
  await waitLook(page, 'UNPROTECTED | DISCONNECTED', 2_500);
  await page.context().close();
});

test('refused credentials show their reason on the card and beside the button', async () => {
  const port = await new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
  const socks = spawn('microsocks', ['-i', '127.0.0.1', '-p', String(port), '-u', 'bob', '-P', 'right'],
    { stdio: 'ignore' });
  try {
    for (let i = 0; i < 200; i++) {
      const up = await new Promise((r) => {
        const c = net.connect({ host: '127.0.0.1', port }, () => { c.destroy(); r(true); });
        c.on('error', () => r(false));
      });
      if (up) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    const page = await openWith(dash, '/', { clock: false });
    await waitLook(page, 'UNPROTECTED | DISCONNECTED');
    await addProxy(page, { host: '127.0.0.1', port, user: 'bob', pass: 'wrong', label: 'Bob' });
    await page.waitForSelector('.cp-card .cp-badge.fail');
    assert.equal(await page.textContent('.cp-card .cp-reason'), 'Credentials refused');
    assert.equal(await page.isVisible('#check-msg'), true);
    assert.match(await page.textContent('#check-msg'), /Bob.*Credentials refused/);
    // The password is not kept: after a reload the card asks for it. The IP discovery is over
    // first: a reload leaves a request still waiting for the routing to go out un-routed.
    await waitLog(page, /^\[ERR\] All IP discovery services failed\.$|^\[NET\] IP Discovery: /);
    await page.reload();
    await waitLook(page, 'UNPROTECTED | DISCONNECTED');
    await page.waitForFunction(() => document.querySelector('.cp-card .cp-badge')?.textContent === 'PASSWORD NEEDED');
    assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes('wrong'));
    await page.context().close();
  } finally {
    socks.kill('SIGKILL');
  }
});

test('ten thousand nodes keep the list usable; a Region is text and placed only when known', async () => {
  const many = Array.from({ length: 10_000 }, (_, i) => ({
    id: `n${String(i).padStart(5, '0')}`, label: i % 2 ? 'Frankfurt' : 'Atlantis', host: `10.9.${i >> 8}.${i & 255}`,
    port: 1080, type: 'SOCKS5', alive: i % 3 === 0, latency: i % 3 === 0 ? 40 : 0, failures: 0, credentials: false,
  }));
  many[1].label = '<img src=x onerror="window.owned=1">';
  const page = await openWith(dash, '/', { clock: false, api: { '/api/nodes': json(many) } });
  await page.waitForSelector('[data-node-id="n00000"]');
  const shown = await page.$$eval('#main-server-list li', (els) => els.length);
  assert.ok(shown > 5 && shown < 200, `${shown} rows in the document`);
  assert.equal(await page.textContent('[data-node-id="n00001"] .srv-region'), '<img src=x onerror="window.owned=1">SOCKS5');
  assert.equal(await page.evaluate(() => document.querySelector('#main-server-list img')), null);
  // Scrolled to the end, the last node is there to be chosen.
  await page.$eval('.server-list-container', (c) => { c.scrollTop = c.scrollHeight; });
  await page.waitForSelector('[data-node-id="n09999"]');
  await page.click('[data-node-id="n09999"]');
  assert.equal(await page.textContent('#info-host'), '10.9.39.15');
  assert.equal(await page.evaluate(() => document.querySelector('[data-node-id="n09999"]').classList.contains('active')), true);
  // Markers: Frankfurt is one of the layout's cities; Atlantis and the markup are not placed.
  assert.deepEqual(await page.$$eval('#markers g', (gs) => gs.map((g) => g.getAttribute('data-city'))), ['Frankfurt']);
  assert.equal(await page.evaluate(() => window.owned), undefined);
  await page.context().close();
});

test('a thousand stream opens leave the engine answering and the page clear', async () => {
  const page = await openWith(dash, '/', { clock: false });
  await waitLook(page, 'UNPROTECTED | DISCONNECTED');
  // Others open the stream a thousand times; the engine keeps its cap by closing the oldest.
  await page.evaluate(async () => {
    for (let i = 0; i < 1000; i++) {
      const c = new AbortController();
      const res = await fetch('/api/state', { signal: c.signal });
      await res.body.getReader().read();
      c.abort();
    }
  });
  await waitLook(page, 'UNPROTECTED | DISCONNECTED', 5_000);
  await fetch('http://127.0.0.1:1080/connect', { method: 'POST' });
  await waitLook(page, 'UNPROTECTED | DIRECT — ROUTE MODE OFF', 5_000);
  await fetch('http://127.0.0.1:1080/disconnect', { method: 'POST' });
  await page.context().close();
});
