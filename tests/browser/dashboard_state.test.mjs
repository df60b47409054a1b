// The dashboard follows the engine's own state (--dashboard-api with --route), with real SOCKS5
// upstreams on a far-side namespace: what the page calls PROTECTED is what the engine and its
// kill switch see, and the server list is the engine's own.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { BASE, startDashboard } from './harness.mjs';
import { addProxy, signIn as signInTo, startFarSide, until, waitLook } from './fixtures.mjs';

// The route kill switch checks the node every 5 s within 2 s; the page shows a state within 2 s
// of the engine. The sanitizer build gets a few seconds more.
const CHECK_FREQ = 5_000;
const CHECK_TIMEOUT = 2_000;
const BLOCKED_WITHIN = CHECK_FREQ + CHECK_TIMEOUT + 2_000 + 4_000;

const PROTECTED = 'PROTECTED | CONNECTED';
const BLOCKED = 'BLOCKED | NODE UNREACHABLE — TRAFFIC BLOCKED';
const DISCONNECTED = 'UNPROTECTED | DISCONNECTED';

let dash;
let far;
let locked;
let open;
before(async () => {
  // The harness finds the namespace holding only loopback before it starts the engine.
  dash = await startDashboard({ args: ['--dashboard-api', '--route'] });
  far = startFarSide();
  locked = await far.microsocks({ address: '10.203.0.2', user: 'alice', pass: 's3cret-pass' });
  open = await far.microsocks({ address: '10.203.0.3' });
});
after(async () => {
  try {
    await dash?.stop();
  } finally {
    await far?.close();
  }
});

const status = async () => (await fetch('http://127.0.0.1:1080/status')).json();
const nodes = async () => (await fetch(`${BASE}/api/nodes`)).json();

// The status pill and connection badge as one text, and every change of it from now on.
async function recordLooks(page) {
  await page.evaluate(() => {
    const badge = document.getElementById('prot-badge');
    const conn = document.getElementById('conn-text');
    window.looks = [];
    const note = () => {
      const l = `${badge.textContent} | ${conn.textContent}`;
      if (window.looks.at(-1) !== l) window.looks.push(l);
    };
    note();
    for (const el of [badge, conn]) {
      new MutationObserver(note).observe(el, { childList: true, characterData: true, subtree: true });
    }
  });
}
const looks = (page) => page.evaluate(() => window.looks);
const signIn = () => signInTo(dash);

test('a new user connects through a far upstream with credentials; its loss shows BLOCKED', async () => {
  const page = await signIn();
  await waitLook(page, DISCONNECTED, 5_000);
  await addProxy(page, { host: locked.address, port: locked.port, user: 'alice', pass: 's3cret-pass', label: 'Lab' });
  await page.waitForSelector('.cp-card .cp-badge.ok');
  await page.click('.cp-card[data-idx="0"]');
  await page.click('#shield-btn');
  await waitLook(page, PROTECTED, 10_000);
  const s = await status();
  assert.equal(s.connected, true);
  assert.equal(s.active_node, `Custom: Lab (${locked.address}:${locked.port})`);
  assert.equal(await page.textContent('#rdn-engine-val'), '127.0.0.1:1080');
  assert.equal(await page.textContent('#rdn-proxy-val'), `${locked.address}:${locked.port}`);
  // The tunnel protocol shown is the node's, and only that.
  assert.deepEqual(await page.$$eval('input[name="tunnel"]:checked', (els) => els.map((e) => e.value)), ['SOCKS5']);

  await recordLooks(page);
  await locked.stop();
  const blockedAfter = await waitLook(page, BLOCKED, BLOCKED_WITHIN);
  assert.ok(blockedAfter <= BLOCKED_WITHIN, `${blockedAfter} ms`);
  // The card of the node no longer says LIVE.
  await page.waitForFunction(() => document.querySelector('.cp-card .cp-badge').textContent === 'OFFLINE',
    null, { timeout: 2_000 });
  await locked.start();
  await waitLook(page, PROTECTED, BLOCKED_WITHIN);
  assert.equal(await page.textContent('.cp-card .cp-badge'), 'LIVE');
  // Never back to PROTECTED while the upstream was gone, and no other look on the way.
  assert.deepEqual(await looks(page), [PROTECTED, BLOCKED, PROTECTED]);
  assert.match(await page.textContent('#log-box'), /\[ENGINE\] (Node .* is down|Lockdown)/);

  // A disconnect made elsewhere shows within 2 s, and the power button then connects again.
  await fetch('http://127.0.0.1:1080/disconnect', { method: 'POST' });
  assert.ok(await waitLook(page, DISCONNECTED, 2_500) <= 2_500);
  const out = dash.engine.output();
  assert.ok(!out.includes('s3cret-pass'), 'the password reached the console');
  await page.context().close();
});

test('the server list is the engine\'s; a switch while connected never passes through disconnected', async () => {
  const page = await signIn();
  await addProxy(page, { host: open.address, port: open.port, label: 'Open' });
  await page.waitForFunction(() => [...document.querySelectorAll('.cp-card .cp-badge')].some((b) => b.textContent === 'LIVE'));
  // The list shows the engine's nodes with their health as the engine has it.
  const rows = () => page.$$eval('#main-server-list [data-node-id]', (els) => els.map((e) => ({
    id: e.getAttribute('data-node-id'),
    host: e.querySelector('.srv-city').textContent,
    offline: e.classList.contains('node-offline'),
  })));
  let listed;
  let shown;
  await until(async () => {
    listed = await nodes();
    shown = await rows();
    return JSON.stringify(shown) ===
      JSON.stringify(listed.map((n) => ({ id: n.id, host: `${n.host}:${n.port}`, offline: !n.alive })));
  }, 15_000).catch(() => {});
  assert.deepEqual(shown, listed.map((n) => ({ id: n.id, host: `${n.host}:${n.port}`, offline: !n.alive })));
  assert.ok(listed.filter((n) => n.alive).length >= 2);

  const lab = listed.find((n) => n.label === 'Custom: Lab');
  const other = listed.find((n) => n.label === 'Custom: Open');
  assert.ok(lab && other);
  await page.click(`#main-server-list [data-node-id="${lab.id}"]`);
  await page.click('#shield-btn');
  await waitLook(page, PROTECTED, 10_000);
  assert.equal((await status()).active_node, `Custom: Lab (${lab.host}:${lab.port})`);

  // Sample the engine all through the switch.
  const samples = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      samples.push(await status());
      await new Promise((r) => setTimeout(r, 10));
    }
  })();
  await page.click(`#main-server-list [data-node-id="${other.id}"]`);
  await until(async () => (await status()).active_node.startsWith('Custom: Open'));
  sampling = false;
  await sampler;
  assert.ok(samples.length > 3);
  assert.deepEqual(samples.filter((x) => !x.connected), []);
  await waitLook(page, PROTECTED, 5_000);
  await page.click('#shield-btn');
  await waitLook(page, DISCONNECTED, 5_000);
  await page.context().close();
});

test('an engine restarted under the open page shows unreachable, then its own state', async () => {
  const page = await signIn();
  await waitLook(page, DISCONNECTED, 5_000);
  await recordLooks(page);
  await dash.engine.restart({
    between: async () => {
      await waitLook(page, 'UNKNOWN | ENGINE UNREACHABLE', 3_000);
      assert.equal(await page.isDisabled('#shield-btn'), true);
    },
  });
  await waitLook(page, DISCONNECTED, 5_000);
  assert.equal(await page.isDisabled('#shield-btn'), false);
  assert.deepEqual(await looks(page), [DISCONNECTED, 'UNKNOWN | ENGINE UNREACHABLE', DISCONNECTED]);
  await page.context().close();
});
