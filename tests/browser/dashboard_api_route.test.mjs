// --dashboard-api with --route: connecting from the dashboard sends the browser's own tunnels
// through the server the page shows.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { isLoopback, startDashboard } from './harness.mjs';
import { signIn, startSocks5 } from './fixtures.mjs';

const SITE = 'site.test';
let dash;
let upstream;
let site;
const seen = [];
before(async () => {
  dash = await startDashboard({ args: ['--dashboard-api', '--route'] });
  // Its tunnels leave from 127.0.0.2, so the destination can tell them from direct ones. The
  // browser names the site by a name only the upstream knows: the engine dials a destination on
  // this machine directly, so the site must not look like one to it.
  upstream = await startSocks5('127.0.0.2', { [SITE]: '127.0.0.1' });
  site = http.createServer((req, res) => {
    seen.push(req.socket.remoteAddress);
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>site</title>');
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
});
after(async () => {
  upstream?.close();
  site?.close();
  await dash?.stop();
});

test('a connect from the dashboard routes a second browser context through that server', async () => {
  const page = await signIn(dash);
  await page.click('#proxy-adder-head');
  await page.fill('#cf-host', '127.0.0.1');
  await page.fill('#cf-port', String(upstream.address().port));
  await page.selectOption('#cf-type', 'SOCKS5');
  await page.click('#add-proxy-btn');
  await page.waitForSelector('.cp-card .cp-badge.ok');
  await page.click('.cp-card[data-idx="0"]');
  await page.click('#shield-btn');
  await page.waitForFunction(() => document.getElementById('btn-label').classList.contains('on'));
  for (let i = 0; i < 100 && !(await (await fetch('http://127.0.0.1:1080/status')).json()).connected; i++) {
    await new Promise((r) => setTimeout(r, 50));
  }

  // Chromium leaves loopback out of any proxy unless told otherwise.
  const context = await dash.browser.newContext({
    proxy: { server: 'socks5://127.0.0.1:1080', bypass: '<-loopback>' },
  });
  try {
    // The site's requests go to the engine's port; anything else is stopped.
    await context.route('**/*', (route) => {
      const url = route.request().url();
      return new URL(url).hostname === SITE || isLoopback(url) ? route.continue() : route.abort();
    });
    const other = await context.newPage();
    const res = await other.goto(`http://${SITE}:${site.address().port}/`);
    assert.equal(res.status(), 200);
    // The page and the browser's own favicon request: every one came from the upstream.
    assert.ok(seen.length >= 1);
    assert.deepEqual([...new Set(seen)], ['127.0.0.2']);
  } finally {
    await context.close();
  }
  assert.match(await dash.engine.waitForOutput(/\[ROUTE\] /), /\[ROUTE\] /);
  await page.context().close();
});
