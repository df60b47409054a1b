// The sign-in page: its three steps, every kind of answer to its two requests, its storage and
// its redirects.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDashboard } from './harness.mjs';
import { ABORT, json, openWith, text } from './fixtures.mjs';

let dash;
before(async () => { dash = await startDashboard(); });
after(async () => dash?.stop());

const open = (opts = {}) => openWith(dash, '/login.html', { signedIn: false, ...opts });

const msg = (page, id) => page.$eval(`#${id}`, (e) => ({ text: e.textContent, cls: e.className }));
const visibleStep = (page) => page.$$eval('form.step', (fs) =>
  fs.filter((f) => getComputedStyle(f).display !== 'none').map((f) => f.id));
const storage = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

describe('step 1, the access request', () => {
  const cases = [
    {
      name: 'success', answer: json({ success: true }),
      msg: 'CREDENTIALS DISPATCHED. CHECK YOUR INBOX.', cls: 'message success', next: true,
    },
    {
      name: 'success with credentials',
      answer: json({ success: true, credentials: { username: 'ada', password: ' p w ' } }),
      msg: 'LOCAL DEV: Credentials auto-filled.', cls: 'message success', next: true,
      filled: { username: 'ada', password: ' p w ' },
    },
    {
      name: '429 with retryAfter', answer: json({ message: 'Slow down <b>now</b>', retryAfter: 30 }, 429),
      msg: 'Slow down <b>now</b>', cls: 'message warning', countdown: '30s',
    },
    { name: '429 without a message', answer: json({}, 429), msg: 'Too many requests.', cls: 'message warning' },
    {
      name: '429 that is not JSON', answer: text('busy', 429),
      msg: 'SECURE CHANNEL OFFLINE — server unreachable.', cls: 'message error',
    },
    { name: 'refusal with a message', answer: json({ success: false, message: 'Unknown address' }),
      msg: 'Unknown address', cls: 'message error' },
    { name: 'the offline shell answer', answer: json({ error: 'Offline — API unavailable.' }),
      msg: 'Could not send credentials. Try again.', cls: 'message error' },
    { name: 'network failure', answer: ABORT,
      msg: 'SECURE CHANNEL OFFLINE — server unreachable.', cls: 'message error' },
    // No fixture: the engine's own not-found text.
    { name: 'the engine alone', answer: undefined,
      msg: 'SECURE CHANNEL OFFLINE — server unreachable.', cls: 'message error' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const api = c.answer === undefined ? {} : { '/api/auth/request-access': c.answer };
      const page = await open({ api });
      await page.fill('#req-email', '  ada@example.test ');
      await page.click('#request-btn');
      await page.waitForFunction(() => !document.getElementById('request-btn').disabled);
      assert.deepEqual(await msg(page, 'req-msg'), { text: c.msg, cls: c.cls });
      const sent = page.apiCalls('/api/auth/request-access');
      assert.equal(sent.length, 1);
      assert.deepEqual(JSON.parse(sent[0].body), { email: 'ada@example.test' });
      assert.equal(await storage(page, 'zr_returning_user'), c.next ? 'true' : null);
      if (c.filled) {
        assert.equal(await page.inputValue('#username'), c.filled.username);
        assert.equal(await page.inputValue('#password'), c.filled.password);
      }
      const bar = await page.$eval('#lockout-bar', (b) => ({
        shown: getComputedStyle(b).display !== 'none',
        duration: getComputedStyle(document.getElementById('lockout-fill')).animationDuration,
      }));
      assert.equal(bar.shown, Boolean(c.countdown));
      if (c.countdown) assert.equal(bar.duration, c.countdown);
      await page.clock.runFor(1199);
      assert.deepEqual(await visibleStep(page), ['step-email']);
      await page.clock.runFor(1);
      assert.deepEqual(await visibleStep(page), [c.next ? 'step-username' : 'step-email']);
      await page.context().close();
    });
  }

  test('an empty address sends nothing', async () => {
    const page = await open();
    await page.fill('#req-email', '   ');
    await page.click('#request-btn');
    assert.deepEqual(await msg(page, 'req-msg'), { text: 'Email address required.', cls: 'message error' });
    assert.equal(page.apiCalls('/api/auth/request-access').length, 0);
    await page.context().close();
  });
});

describe('step 3, the sign-in', () => {
  // Reaches the password step through the user-name step, as a returning user.
  async function atPassword(api, password = 'secret') {
    const page = await open({ api, storage: { zr_returning_user: 'true' } });
    assert.deepEqual(await visibleStep(page), ['step-username']);
    await page.click('#confirm-user-btn');
    assert.deepEqual(await msg(page, 'user-msg'), { text: 'Username required.', cls: 'message error' });
    await page.fill('#username', ' ada ');
    await page.click('#confirm-user-btn');
    assert.deepEqual(await visibleStep(page), ['step-password']);
    await page.fill('#password', password);
    await page.click('#login-btn');
    return page;
  }

  const failures = [
    { name: '403 with a message', answer: json({ message: 'Wrong device' }, 403), msg: 'Wrong device' },
    { name: '403 without one', answer: json({}, 403), msg: 'IP LOCK: Login restricted to original device.' },
    { name: 'refusal with a message', answer: json({ success: false, message: 'No such user' }, 401),
      msg: 'ACCESS DENIED: No such user' },
    { name: 'the offline shell answer', answer: json({ error: 'Offline — API unavailable.' }),
      msg: 'ACCESS DENIED: Invalid credentials.' },
    // A success without a usable token must not pass the gate.
    { name: 'success without a token', answer: json({ success: true }), msg: 'ACCESS DENIED: Invalid credentials.' },
    { name: 'success with an empty token', answer: json({ success: true, token: '' }),
      msg: 'ACCESS DENIED: Invalid credentials.' },
    { name: 'network failure', answer: ABORT, msg: 'BACKEND OFFLINE — Cannot reach server.' },
    { name: 'the engine alone', answer: undefined, msg: 'BACKEND OFFLINE — Cannot reach server.' },
  ];
  for (const c of failures) {
    test(c.name, async () => {
      const page = await atPassword(c.answer === undefined ? {} : { '/api/login': c.answer });
      await page.waitForFunction(() => !document.getElementById('login-btn').disabled);
      assert.deepEqual(await msg(page, 'error-msg'), { text: c.msg, cls: 'message error' });
      assert.equal(await storage(page, 'zr_session'), null);
      await page.context().close();
    });
  }

  test('success stores the token and opens the dashboard after 800 ms', async () => {
    const page = await atPassword({ '/api/login': json({ success: true, token: 'tok-1' }) }, '  ');
    await page.waitForFunction(() => document.getElementById('error-msg').classList.contains('success'));
    assert.deepEqual(JSON.parse(page.apiCalls('/api/login')[0].body), { username: 'ada', password: '  ' });
    assert.deepEqual(await msg(page, 'error-msg'),
      { text: 'HANDSHAKE VERIFIED — REDIRECTING…', cls: 'message success' });
    assert.equal(await storage(page, 'zr_session'), 'tok-1');
    assert.equal(await storage(page, 'zr_node_verified'), 'true');
    assert.equal(await page.$eval('#login-btn', (b) => b.disabled), true);
    await page.clock.runFor(799);
    assert.match(page.url(), /\/login\.html$/);
    const nav = page.waitForURL((u) => u.pathname === '/');
    await page.clock.runFor(1);
    await nav;
    await page.context().close();
  });

  test('an empty password sends nothing', async () => {
    const page = await atPassword({}, '');
    assert.deepEqual(await msg(page, 'error-msg'), { text: 'Please complete all fields.', cls: 'message error' });
    assert.equal(page.apiCalls('/api/login').length, 0);
    await page.context().close();
  });
});

describe('page start and navigation', () => {
  test('a stored token of any value goes straight to the dashboard', async () => {
    const page = await open({ storage: { zr_session: 'x' }, clock: false });
    await page.waitForURL((u) => u.pathname === '/');
    await page.context().close();
  });

  test('the back link returns to the e-mail step and keeps the returning-user flag', async () => {
    const page = await open({ storage: { zr_returning_user: 'true' } });
    await page.click('#back-to-email');
    assert.deepEqual(await visibleStep(page), ['step-email']);
    assert.match(page.url(), /\/login\.html$/);
    assert.equal(await storage(page, 'zr_returning_user'), 'true');
    await page.context().close();
  });

  test('the eye shows and hides the password', async () => {
    const page = await open({ storage: { zr_returning_user: 'true' } });
    const state = () => page.$eval('#password', (p) => {
      const eye = document.getElementById('eyeIcon').classList;
      return [p.type, eye.contains('fa-eye'), eye.contains('fa-eye-slash')];
    });
    await page.dispatchEvent('#eyeIcon', 'click');
    assert.deepEqual(await state(), ['text', false, true]);
    await page.dispatchEvent('#eyeIcon', 'click');
    assert.deepEqual(await state(), ['password', true, false]);
    await page.context().close();
  });
});
