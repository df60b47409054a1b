// The dashboard against the engine's own backend (--dashboard-api): a new user signs in with the
// credentials the engine hands out, sees the engine's nodes in the server list and custom
// proxies, and the power button connects and disconnects the engine itself. Pages of other
// origins get nothing from it.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { BASE, startDashboard } from './harness.mjs';
import { openWith, startSocks5 } from './fixtures.mjs';

// A port on loopback where nothing listens.
async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// The engine's state as its control API on the proxy port reports it.
async function engineStatus() {
  const res = await fetch('http://127.0.0.1:1080/status');
  return res.json();
}
async function waitForStatus(connected) {
  for (let i = 0; i < 100; i++) {
    const s = await engineStatus();
    if (s.connected === connected) return s;
    await new Promise((r) => setTimeout(r, 50));
  }
  return engineStatus();
}

let dash;
let upstream;
before(async () => {
  dash = await startDashboard({ args: ['--dashboard-api'] });
  upstream = await startSocks5();
});
after(async () => {
  upstream?.close();
  await dash?.stop();
});

test('a new user signs in with the handed-out credentials and drives the engine', async () => {
  const page = await openWith(dash, '/', { signedIn: false, clock: false });
  await page.waitForURL(`${BASE}/login.html`);
  await page.fill('#req-email', 'new.user@example.test');
  await page.click('#request-btn');
  await page.waitForFunction(() =>
    document.getElementById('req-msg').textContent === 'LOCAL DEV: Credentials auto-filled.');
  const username = await page.inputValue('#username');
  const password = await page.inputValue('#password');
  assert.match(username, /^local-[0-9a-f]{6}$/);
  assert.match(password, /^[A-Za-z0-9]{24}$/);
  await page.waitForSelector('#step-username', { state: 'visible' });
  await page.click('#confirm-user-btn');
  await page.click('#login-btn');
  await page.waitForURL(`${BASE}/`);
  const token = await page.evaluate(() => localStorage.getItem('zr_session'));
  assert.match(token, /^[0-9a-f]{64}$/);

  // The server list is the engine's own nodes: every one is outside, so the engine's auditor
  // finds each one dead.
  const listed = (await (await fetch(`${BASE}/api/nodes`)).json()).map((n) => n.id);
  assert.ok(listed.length > 1);
  await page.waitForFunction((n) => {
    const rows = [...document.querySelectorAll('#main-server-list .server-item')];
    return rows.length === n && rows.every((r) => r.classList.contains('node-offline'));
  }, listed.length, { timeout: 15_000 });
  assert.deepEqual(await page.$$eval('#main-server-list .server-item',
    (els) => els.map((e) => e.getAttribute('data-node-id'))), listed);

  // Custom proxies: the loopback SOCKS5 upstream answers, a closed port does not.
  const { port } = upstream.address();
  const dead = await closedPort();
  await page.click('#proxy-adder-head');
  for (const p of [port, dead]) {
    await page.fill('#cf-host', '127.0.0.1');
    await page.fill('#cf-port', String(p));
    await page.selectOption('#cf-type', 'SOCKS5');
    await page.click('#add-proxy-btn');
  }
  await page.waitForFunction(() => document.querySelectorAll('.cp-card .cp-badge.test').length === 0);
  assert.deepEqual(await page.$$eval('.cp-card .cp-badge', (bs) => bs.map((b) => b.textContent)),
    ['LIVE', 'OFFLINE']);

  // Connect to the live one: the engine reports it connected to that server.
  await page.click('.cp-card[data-idx="0"]');
  await page.click('#shield-btn');
  await page.waitForFunction(() => document.getElementById('btn-label').classList.contains('on'));
  const label = `Custom: 127.0.0.1 (127.0.0.1:${port})`;
  assert.deepEqual(await waitForStatus(true),
    { active_node: label, connected: true, installed: true, running: true });

  await page.click('#shield-btn');
  assert.deepEqual(await waitForStatus(false),
    { active_node: '', connected: false, installed: true, running: true });

  const out = await dash.engine.waitForOutput(/\[API\] Tunnel disconnected/);
  assert.match(out, /\[WEBUI\] Dashboard sign-in accepted/);
  assert.ok(out.includes(`[API] Connected tunnel → ${label}`), out);
  assert.match(out, /\[API\] Tunnel disconnected/);
  assert.ok(!out.includes(password), 'the password reached the console');
  assert.ok(!out.includes(token), 'the token reached the console');
  await page.context().close();
});

test('a page of another loopback origin is refused and can read nothing', async () => {
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>other</title>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  try {
    const before = await engineStatus();
    const page = await dash.openPage({ signedIn: false });
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    // Simple requests (text/plain), so no preflight stands between them and the engine: the
    // script can read no answer...
    const outcomes = await page.evaluate(async (base) => {
      const out = [];
      for (const path of ['/api/connect', '/api/auth/request-access']) {
        out.push(await fetch(base + path, {
          method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"email":"x@y.z"}',
        }).then(() => 'read', () => 'blocked'));
      }
      return out;
    }, BASE);
    assert.deepEqual(outcomes, ['blocked', 'blocked']);
    // ...and a form posted to the engine is refused, without CORS headers.
    const [answer] = await Promise.all([
      page.waitForNavigation(),
      page.evaluate((base) => {
        const form = document.createElement('form');
        form.method = 'POST';
        form.enctype = 'text/plain';
        form.action = base + '/api/connect';
        document.body.append(form);
        form.submit();
      }, BASE),
    ]);
    assert.equal(answer.status(), 403);
    assert.equal(answer.request().headers().origin, `http://127.0.0.1:${other.address().port}`);
    assert.deepEqual(Object.keys(answer.headers()).filter((h) => h.startsWith('access-control-')), []);
    assert.deepEqual(await engineStatus(), before);
    await page.context().close();
  } finally {
    await new Promise((r) => other.close(r));
  }
});
