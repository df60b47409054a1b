// Custom proxies, the breach checks with the page's kill-switch hold, and the hidden installer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDashboard } from './harness.mjs';
import { IPAPI, advanceUntil, gate, json, logLines, openWith, until, waitLog, lastLine } from './fixtures.mjs';

let dash;
before(async () => { dash = await startDashboard(); });
after(async () => dash?.stop());

const open = (opts = {}) => openWith(dash, '/', opts);
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('zr_custom_proxies')));
const cards = (page) => page.$$eval('.cp-card', (cs) => cs.map((c) => [
  c.dataset.idx, c.classList.contains('active'), c.querySelector('.cp-label').textContent,
  c.querySelector('.cp-host').textContent, c.querySelector('.cp-badge').className, c.querySelector('.cp-badge').textContent]));
const connected = (page) => page.$eval('#conn-text', (e) => e.textContent === 'CONNECTED');

async function connectNow(page) {
  await page.click('#shield-btn');
  await advanceUntil(page, () => document.getElementById('conn-text').textContent === 'CONNECTED');
}

describe('custom proxies', () => {
  test('add with defaults, test, store without the password, choose', async () => {
    const check = gate();
    const page = await open({ api: { '/api/proxy/check': check.handler } });
    assert.equal(await page.isVisible('#custom-proxy-section'), false);
    await page.click('#proxy-adder-head');
    assert.equal(await page.$eval('#proxy-adder-icon i', (i) => i.className), 'fa-solid fa-caret-up');
    await page.click('#add-proxy-btn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cf-host');
    await page.fill('#cf-host', ' px.example <b> ');
    await page.fill('#cf-user', ' u ');
    await page.fill('#cf-pass', ' secret ');
    await page.press('#cf-pass', 'Enter');
    assert.deepEqual(await page.$$eval('#cf-host, #cf-port, #cf-label, #cf-user, #cf-pass', (es) => es.map((e) => e.value)),
      ['', '', '', '', '']);
    assert.deepEqual(await cards(page), [['0', false, 'px.example <b>', 'px.example <b>:1080 (SOCKS5)', 'cp-badge test', '—']]);
    assert.deepEqual(await stored(page), [{ host: 'px.example <b>', port: '1080', type: 'SOCKS5', label: 'px.example <b>',
      user: 'u', status: 'test', active: false }]);
    await until(() => check.pending === 1);
    // The login goes to the backend with the check, the password as typed.
    const login = { host: 'px.example <b>', port: 1080, type: 'SOCKS5', user: 'u', pass: ' secret ' };
    assert.deepEqual(JSON.parse(page.apiCalls('/api/proxy/check')[0].body), login);
    check.release(json({ alive: true }));
    await waitLog(page, '[PROXY] px.example <b> handshake: SUCCESS');
    assert.equal((await cards(page))[0][5], 'LIVE');

    await page.click('.cp-card');
    assert.deepEqual(await page.$$eval('.server-item.active', (i) => i.length), 0);
    assert.equal((await cards(page))[0][1], true);
    assert.equal((await stored(page))[0].active, true);
    assert.equal(await page.$eval('#info-host', (e) => e.textContent), 'px.example <b>');
    assert.equal(await lastLine(page), '[PROXY] Selected custom proxy: px.example <b>:1080 [SOCKS5]');

    // Connecting checks the chosen proxy with its login first, so the backend connects with it.
    await page.click('#shield-btn');
    await until(() => check.pending === 1);
    assert.deepEqual(JSON.parse(page.apiCalls('/api/proxy/check').at(-1).body), login);
    check.release(json({ alive: true }));
    await advanceUntil(page, () => document.getElementById('conn-text').textContent === 'CONNECTED');
    assert.equal(page.apiCalls('/api/connect').length, 1);
    const kept = await page.evaluate(() => Object.keys(localStorage).map((k) => k + '=' + localStorage.getItem(k)).join('\n'));
    assert.doesNotMatch(kept, /secret/);
    assert.doesNotMatch((await logLines(page)).join('\n'), /secret/);
    await page.click('#shield-btn');
    assert.equal(await connected(page), false);

    // A reload keeps everything but the password; the selection starts from the server list.
    await page.reload();
    assert.deepEqual((await cards(page))[0].slice(1), [true, 'px.example <b>', 'px.example <b>:1080 (SOCKS5)', 'cp-badge ok', 'LIVE']);
    assert.equal(await page.$eval('#info-host', (e) => e.textContent), 'us1.fastssh.com');
    await page.context().close();
  });

  test('a pending test writes to its own record, wherever it is, and a deleted one stays gone', async () => {
    const check = gate();
    const page = await open({ api: { '/api/proxy/check': check.handler } });
    await page.click('#proxy-adder-head');
    for (const host of ['a.test', 'b.test', 'c.test']) {
      await page.fill('#cf-host', host);
      await page.click('#add-proxy-btn');
    }
    await until(() => check.pending === 3);
    await page.click('.cp-card[data-idx="0"] .cp-del');
    assert.equal((await logLines(page)).filter((l) => l.startsWith('[PROXY] Selected')).length, 0);
    check.release(json({ alive: false }));
    await waitLog(page, '[PROXY] a.test handshake: FAILED');
    await waitLog(page, '[PROXY] c.test handshake: FAILED');
    assert.deepEqual((await stored(page)).map((p) => [p.host, p.status]), [['b.test', 'fail'], ['c.test', 'fail']]);
    await page.context().close();
  });

  test('stored records are checked one by one', async () => {
    const list = [null, 'x', { host: '' }, { host: 'ok.test', port: 8080, type: 'FTP', status: 'o k', active: 'yes', pass: 'p' },
      { host: 'two.test', port: '', type: 'HTTP', status: 'fail', active: true, label: 'Two' }];
    const page = await open({ storage: { zr_custom_proxies: JSON.stringify(list) } });
    assert.deepEqual(page.errors, []);
    assert.deepEqual(await cards(page), [
      ['0', false, 'ok.test', 'ok.test:8080 (SOCKS5)', 'cp-badge test', '—'],
      ['1', true, 'Two', 'two.test:1080 (HTTP)', 'cp-badge fail', 'OFFLINE'],
    ]);
    await page.context().close();
  });

  test('choosing a proxy drops a running attempt as well as a connection', async () => {
    const check = gate();
    const page = await open({
      storage: { zr_custom_proxies: JSON.stringify([{ host: 'c.test', port: '1', type: 'HTTP', status: 'ok' }]) },
      api: { '/api/proxy/check': check.handler, '/api/audit': json([{ alive: false }, { alive: false }]) },
    });
    await page.click('#shield-btn');
    await until(() => check.pending === 1);
    await page.click('.cp-card');
    assert.equal(await lastLine(page), '[WARN] Session dropped.');
    check.release(json({ alive: true }));
    await page.clock.runFor(1000);
    assert.equal(await connected(page), false);
    assert.equal(page.apiCalls('/api/connect').length, 0);

    // Connected through the custom proxy: no ping, a tunnel line without length.
    await page.click('#shield-btn');
    await until(() => check.pending === 1);
    check.release(json({ alive: true }));
    await advanceUntil(page, () => document.getElementById('conn-text').textContent === 'CONNECTED');
    assert.equal(await page.$eval('#s-ping', (e) => e.textContent), '— ms');
    assert.deepEqual(await page.$eval('#tunnel-line', (l) => [l.getAttribute('x2'), l.getAttribute('y2')]), ['500', '250']);
    await page.click('.cp-card');
    assert.equal(await connected(page), false);
    await page.context().close();
  });
});

describe('breach check and kill switch', () => {
  // `/api/ip` answers what the test sets, at first nothing usable, so that the discovery at start
  // finds the user's own 198.51.100.9 at the public service.
  function setup(extra = {}) {
    const state = { ip: { status: 404, body: 'not found' } };
    const page = open({
      hosts: { [IPAPI]: json({ ip: '198.51.100.9' }) },
      api: {
        '/api/proxy/check': json({ alive: true }),
        '/api/ip': (req) => (typeof state.ip === 'function' ? state.ip(req) : state.ip),
        ...extra,
      },
    });
    return { state, page };
  }
  const badges = (page) => page.$$eval('[id^="prot-badge"]', (bs) => bs.map((b) => b.className + ':' + b.textContent));

  test('disconnected: only the notice, with the log opened', async () => {
    const page = await open();
    await page.click('#breach-test-btn-desktop');
    assert.equal(await lastLine(page), '[KILL SWITCH] Must be connected to activate.');
    assert.equal(await page.$eval('#log-panel', (p) => p.classList.contains('open')), true);
    await page.context().close();
  });

  test('the answers of a manual check while connected', async () => {
    const s = setup();
    const page = await s.page;
    await waitLog(page, `[NET] IP Discovery: 198.51.100.9 (via ${IPAPI})`);
    // Once connected the backend sees the tunnel's address; the discovery at the connect finds it,
    // and it must not become the reference.
    s.state.ip = json({ ip: '10.9.9.9' });
    await connectNow(page);
    await waitLog(page, '[NET] IP Discovery: 10.9.9.9 (via ip)');
    const run = async (answer, line) => {
      s.state.ip = answer;
      // The log panel, opened by the first check, lies over the button.
      await page.$eval('#breach-test-btn-desktop', (b) => b.click());
      await waitLog(page, line);
    };
    await run(json({ ip: '10.9.9.9' }), '[KILL SWITCH] ✓ IP check PASSED — proxy IP active, no leak detected.');
    await run(json({}), '[KILL SWITCH] ⚠ Could not verify IP — connection integrity unknown.');
    await run({ status: 404, body: 'nope' }, '[KILL SWITCH] ⚠ IP check failed — backend unreachable.');
    assert.equal(await connected(page), true);
    await run(json({ ip: '198.51.100.9' }), '[KILL SWITCH] ⚠ ACTIVATED — IP leak detected — real IP visible to exit node');
    assert.equal(await connected(page), false);
    assert.deepEqual(await badges(page), ['badge danger:KILL SWITCH ACTIVE', 'badge danger:KILL SWITCH ACTIVE']);
    assert.deepEqual(await page.$eval('#btn-label', (l) => [l.textContent, l.className]), ['KILL SWITCH', 'btn-label kill']);
    await page.clock.runFor(7999);
    assert.equal(await page.$eval('#btn-label', (l) => l.textContent), 'KILL SWITCH');
    await page.clock.runFor(1);
    assert.deepEqual(await badges(page), ['badge danger:UNPROTECTED', 'badge danger:UNPROTECTED']);
    assert.deepEqual(await page.$eval('#btn-label', (l) => [l.textContent, l.className]), ['SOLVIX', 'btn-label']);
    await page.context().close();
  });

  test('the monitor fires every 12 s while connected, then holds 5 s; a late answer does not touch a new connection', async () => {
    const held = gate();
    const s = setup();
    const page = await s.page;
    await waitLog(page, /^\[NET\] IP Discovery: 198\.51\.100\.9/);
    const asked = () => page.apiCalls('/api/ip').length;
    const breaches = async () => (await logLines(page)).filter((l) => l.startsWith('[CRITICAL]')).length;
    // Reaching the connected state runs an IP discovery, which asks `/api/ip` first: wait for it to
    // end, so that no answer the test sets afterwards goes to it.
    const discoveries = async () => (await logLines(page)).filter((l) => l.startsWith('[NET] IP Discovery:')).length;
    const connectAndDiscover = async () => {
      const n = await discoveries();
      await connectNow(page);
      await until(async () => (await discoveries()) > n);
    };
    // Moves the clock on in small steps until the page has asked `/api/ip` more than `n` times.
    // Each step gives the request a moment of real time to reach the test, which lags on a busy
    // machine; after a whole turn of page time it waits for it in real time alone.
    const runUntilAsked = async (n) => {
      for (let t = 0; asked() <= n && t <= 13000; t += 100) {
        await page.clock.runFor(100);
        await until(() => asked() > n, 30).catch(() => {});
      }
      await until(() => asked() > n).catch(() => { throw new Error('the monitor asked nothing'); });
    };

    await connectAndDiscover();
    s.state.ip = json({ ip: '198.51.100.9' });
    await page.clock.runFor(12000);
    await waitLog(page, '[CRITICAL] IP BREACH DETECTED! KILL SWITCH ACTIVATED.');
    assert.equal(await connected(page), false);
    // Held: the badges keep the unprotected look (the monitor gives no kill-switch look).
    assert.deepEqual(await badges(page), ['badge danger:UNPROTECTED', 'badge danger:UNPROTECTED']);

    // Reconnected during the hold; the monitor waits for the hold to end, then asks.
    await connectAndDiscover();
    let before = asked();
    const heldRequests = [];
    s.state.ip = (req) => { heldRequests.push(req); return held.handler(); };
    await runUntilAsked(before);
    await until(() => held.pending === 1);
    // An unanswered turn gives up after its 5 s and passes silently; the next turn asks again.
    await page.clock.runFor(12000);
    await until(() => held.pending === 2);
    assert.equal(await connected(page), true);
    assert.equal(await breaches(), 1);
    // The user disconnects and connects again within that turn's 5 s; its answer, the user's own
    // address, arrives late and must not touch the new connection.
    await page.click('#shield-btn');
    s.state.ip = json({ ip: '10.0.0.1' });
    await connectAndDiscover();
    held.release(json({ ip: '198.51.100.9' }));
    await (await heldRequests[1].response()).finished();
    await page.clock.runFor(100);
    assert.equal(await connected(page), true);
    // The monitor is free again and keeps the new connection.
    before = asked();
    await runUntilAsked(before);
    assert.equal(await connected(page), true);
    assert.equal(await breaches(), 1);
    await page.context().close();
  });
});

describe('installer', () => {
  const clickLogo = (page, n) => page.$$eval('.logo-clicker', (imgs, n) => {
    for (let i = 0; i < n; i++) imgs[i % imgs.length].click();
  }, n);
  const msg = (page) => page.$eval('#v-msg', (m) => [m.textContent, m.className]);

  test('seven logo clicks open the button for 10 s; hints after the third', async () => {
    const page = await open();
    await clickLogo(page, 6);
    assert.deepEqual((await logLines(page)).filter((l) => l.startsWith('[SEC]')), [
      '[SEC] Sequence detected: 3 handshakes remaining...',
      '[SEC] Sequence detected: 2 handshakes remaining...',
      '[SEC] Sequence detected: 1 handshakes remaining...',
    ]);
    const active = () => page.$eval('#secret-install-btn', (b) => b.classList.contains('active'));
    assert.equal(await active(), false);
    await clickLogo(page, 1);
    assert.equal(await active(), true);
    assert.equal(await lastLine(page), '[SEC] High-Priority Installer Access Granted. Port open for 10s.');
    await page.clock.runFor(5000);
    await clickLogo(page, 7);  // restarts the 10 s
    await page.clock.runFor(9999);
    assert.equal(await active(), true);
    await page.clock.runFor(1);
    assert.equal(await active(), false);
    await page.context().close();
  });

  test('on a narrow window the unlock opens the drawer and the dialog closes it', async () => {
    const page = await open({ viewport: { width: 900, height: 800 } });
    await clickLogo(page, 7);
    assert.equal(await page.evaluate(() => document.body.classList.contains('servers-open')), true);
    await page.$eval('#secret-install-btn', (b) => b.click());
    assert.equal(await page.evaluate(() => document.body.classList.contains('servers-open')), false);
    assert.equal(await page.$eval('#installer-modal', (m) => m.classList.contains('open')), true);
    await page.context().close();
  });

  test('codes: alphabet and length, case-free match, a newer code replaces the older, close resets', async () => {
    // The answers are held until all twelve requests are out: only the last request's answer may
    // then set the message, so that waiting for it waits for that answer.
    const mail = gate();
    const page = await open({ api: { '/api/mail/send-code': mail.handler } });
    await page.$eval('#secret-install-btn', (b) => b.click());
    await page.click('#v-send-btn');
    assert.deepEqual(await msg(page), ['PLEASE COMPLETE USER IDENTITY FORM', 'v-msg error']);
    assert.equal(page.apiCalls('/api/mail/send-code').length, 0);
    await page.fill('#v-user-name', 'Ada <i>');
    await page.fill('#v-user-email', 'ada@example.test');
    const codes = [];
    for (let i = 0; i < 12; i++) {
      await page.click('#v-send-btn');
      await until(() => page.apiCalls('/api/mail/send-code').length === i + 1 && mail.pending === i + 1);
      codes.push(JSON.parse(page.apiCalls('/api/mail/send-code')[i].body).code);
    }
    assert.deepEqual(await msg(page), ['PLEASE COMPLETE USER IDENTITY FORM', 'v-msg error']);
    mail.release(json({ ok: true }));
    await page.waitForFunction(() => document.getElementById('v-msg').textContent.startsWith('ACCESS CODE DISPATCHED'));
    assert.deepEqual(await msg(page), ['ACCESS CODE DISPATCHED TO ADA@EXAMPLE.TEST', 'v-msg info']);
    assert.deepEqual(JSON.parse(page.apiCalls('/api/mail/send-code')[0].body).name, 'Ada <i>');
    for (const c of codes) assert.match(c, /^[A-HJ-NP-Z2-9]{8}$/);
    assert.equal(new Set(codes).size, codes.length);

    await page.fill('#v-code-input', codes[10].toLowerCase());
    assert.equal(await page.$eval('#v-dl-btn', (b) => b.disabled), true);
    await page.fill('#v-code-input', codes[11].toLowerCase());
    assert.equal(await page.inputValue('#v-code-input'), codes[11]);
    assert.deepEqual(await msg(page), ['HANDSHAKE VERIFIED: ACCESS GRANTED', 'v-msg success']);
    assert.equal(await page.$eval('#v-dl-btn', (b) => b.disabled), false);

    // Download messages, then Close before they end: nothing fires later.
    await page.click('#v-dl-btn');
    await page.clock.runFor(1800);
    assert.equal((await msg(page))[0], 'DOWNLOAD STARTED SUCCESSFULLY');
    await page.click('#v-modal-close');
    assert.deepEqual(await msg(page), ['', 'v-msg']);
    await page.$eval('#secret-install-btn', (b) => b.click());
    await page.clock.runFor(5000);
    assert.equal(await page.$eval('#installer-modal', (m) => m.classList.contains('open')), true);
    // The old code no longer matches.
    await page.fill('#v-code-input', codes[11]);
    assert.equal(await page.$eval('#v-dl-btn', (b) => b.disabled), true);

    // A refused mail request is reported as such.
    await page.fill('#v-user-name', 'Ada');
    await page.fill('#v-user-email', 'ada@example.test');
    await page.click('#v-send-btn');
    await until(() => mail.pending === 1);
    mail.release({ status: 404, body: 'x' });
    await page.waitForFunction(() => document.getElementById('v-msg').classList.contains('error'));
    assert.doesNotMatch((await msg(page))[0], /DISPATCHED TO/);
    await page.context().close();
  });
});
