// A real proxy client end to end: Chromium set to use the engine as its SOCKS5 proxy loads a page
// from a local server through it.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { isLoopback, startDashboard } from './harness.mjs';

let dash;
let server;
let browser;
before(async () => {
  dash = await startDashboard();
  server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!DOCTYPE html><title>through</title><p id="p">served at ' + req.url + '</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
});
after(async () => {
  await browser?.close().catch(() => {});
  await new Promise((r) => server.close(r));
  await dash?.stop();
});

test('a page loaded through the engine as a SOCKS5 proxy', async () => {
  browser = await chromium.launch({
    executablePath: process.env.VELTRANE_CHROMIUM ?? '/usr/lib/chromium/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--proxy-server=socks5://127.0.0.1:1080',
      // Without this Chromium never sends loopback destinations to a proxy.
      '--proxy-bypass-list=<-loopback>',
    ],
  });
  const context = await browser.newContext();
  // Only loopback destinations go on (through the proxy); anything else is stopped here.
  await context.route('**/*', (route) =>
    (isLoopback(route.request().url()) ? route.continue() : route.abort('blockedbyclient')));
  const page = await context.newPage();
  const port = server.address().port;
  const res = await page.goto(`http://127.0.0.1:${port}/hello`);
  assert.equal(res.status(), 200);
  assert.equal(await page.textContent('#p'), 'served at /hello');
  const established = new RegExp(
    `\\[SOCKS5\\] Tunnel established: 127\\.0\\.0\\.1:\\d+ ↔ 127\\.0\\.0\\.1:${port}`);
  const log = await dash.engine.waitForOutput(established);
  assert.match(log, new RegExp(`\\[SOCKS5\\] CONNECT → 127\\.0\\.0\\.1:${port}`));
  assert.match(log, established);
});
