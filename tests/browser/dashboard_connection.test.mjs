// Choosing servers, the health scan and best-node search, and the connect/disconnect state
// machine with its labels, timers and storage.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settle, startDashboard } from './harness.mjs';
import { advanceUntil, gate, json, logLines, openWith, until, waitLog, lastLine } from './fixtures.mjs';

let dash;
before(async () => { dash = await startDashboard(); });
after(async () => dash?.stop());

const ALIVE = json({ alive: true });
const open = (opts = {}) => openWith(dash, '/', opts);
const label = (page) => page.$eval('#btn-label', (e) => e.textContent);
const connectedText = (page) => page.$eval('#conn-text', (e) => e.textContent);
const activeCities = (page) => page.$$eval('.server-item.active', (is) => is.map((i) => i.dataset.city));
const markedCity = (page) => page.$$eval('#markers .m-dot.sel', (ds) => ds.map((d) => d.parentNode.getAttribute('data-city')));

// Everything the connected and disconnected looks touch.
function look(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const cls = (id) => [...$(id).classList].sort().join(' ');
    return {
      shield: [cls('shield-btn'), $('shield-btn').querySelector('i').className, $('shield-btn').title],
      layer: cls('btn-layer'),
      group: cls('btn-group'),
      label: [$('btn-label').textContent, cls('btn-label')],
      badges: [...document.querySelectorAll('[id^="prot-badge"]')].map((b) => b.className + ':' + b.textContent),
      lit: [...document.querySelectorAll('.conn-pill, .conn-dot, #ip-arrow')].map((e) => e.classList.contains('lit')),
      texts: [$('conn-text').textContent, $('conn-text-mob').innerHTML],
      proxy: [$('proxy-ip').textContent, $('proxy-ip').classList.contains('green'), $('proxy-ip-mob').textContent],
    };
  });
}

const CONNECTED = {
  shield: ['active on shield-btn', 'fa-solid fa-shield-halved', 'Kill Switch — Click to Disconnect'],
  layer: 'active btn-layer on',
  group: 'active btn-group',
  label: ['SOLVIX', 'btn-label on'],
  badges: ['badge secure:PROTECTED', 'badge secure:PROTECTED'],
  lit: [true, true, true, true, true],
  texts: ['CONNECTED', '<i class="fa-solid fa-shield-halved"></i>'],
  proxy: ['us1.fastssh.com', true, 'us1.fastssh.com'],
};
const DISCONNECTED = {
  shield: ['shield-btn', 'fa-solid fa-power-off', 'Reconnect'],
  layer: 'btn-layer',
  group: 'btn-group',
  label: ['SOLVIX', 'btn-label'],
  badges: ['badge danger:UNPROTECTED', 'badge danger:UNPROTECTED'],
  lit: [false, false, false, false, false],
  texts: ['DISCONNECTED', '<i class="fa-solid fa-power-off"></i>'],
  proxy: ['—', false, '—'],
};

async function connectNow(page) {
  await page.click('#shield-btn');
  await advanceUntil(page, () => document.getElementById('conn-text').textContent === 'CONNECTED');
}

describe('server list', () => {
  test('a click moves the marks, stores the index and logs; while connecting it is ignored', async () => {
    const check = gate();
    const page = await open({ api: { '/api/proxy/check': check.handler } });
    await page.click('.server-item:nth-child(3)');
    assert.deepEqual(await activeCities(page), ['London']);
    assert.deepEqual(await markedCity(page), ['London']);
    assert.equal(await page.evaluate(() => localStorage.getItem('zr_srv_idx')), '2');
    assert.equal(await lastLine(page), '[SYS] Route priority set: London (22ms)');
    // The info card and idle diagram follow the choice.
    assert.equal(await page.$eval('#info-host', (e) => e.textContent), '1.1.1.1');
    assert.equal(await page.$eval('#rdn-proxy-val', (e) => e.textContent), '1.1.1.1');

    await page.click('#shield-btn');
    await until(() => check.pending === 1);
    await page.click('.server-item:nth-child(4)');
    assert.deepEqual(await activeCities(page), ['London']);
    await page.context().close();
  });

  test('a narrow window closes the drawer on any server click', async () => {
    const page = await open({ viewport: { width: 1000, height: 800 } });
    await page.evaluate(() => document.body.classList.add('servers-open'));
    await page.$eval('.server-item:nth-child(2)', (i) => i.click());
    assert.equal(await page.evaluate(() => document.body.classList.contains('servers-open')), false);
    await page.context().close();
  });

  test('the stored index counts only when it is all digits and names an item', async () => {
    for (const [stored, city] of [['8', 'Sydney'], ['11', 'New York'], ['-1', 'New York'], ['2x', 'New York'], [' 3', 'New York']]) {
      const page = await open({ storage: { zr_srv_idx: stored } });
      assert.deepEqual(await activeCities(page), [city], stored);
      await page.context().close();
    }
  });
});

describe('health scan', () => {
  const offline = (page) => page.$$eval('.server-item', (is) => is.map((i) =>
    i.classList.contains('node-offline') + ':' + i.querySelectorAll('.offline-tag').length));

  test('marks and unmarks dead nodes every 30 s; a short answer leaves the rest', async () => {
    let answer = [{ alive: true }, { alive: false }, { alive: 'yes' }];
    const page = await open({ api: { '/api/audit': () => json(answer) } });
    await waitLog(page, '[AUDIT] Network scan complete. 1/3 nodes active.');
    const sent = JSON.parse(page.apiCalls('/api/audit')[0].body);
    assert.equal(sent.length, 11);
    assert.deepEqual(sent[0], { host: 'us1.fastssh.com', port: 443 });
    assert.deepEqual((await offline(page)).slice(0, 4), ['false:0', 'true:1', 'true:1', 'false:0']);
    answer = [{ alive: true }, { alive: true }];
    await page.clock.runFor(30000);
    await waitLog(page, '[AUDIT] Network scan complete. 2/2 nodes active.');
    assert.deepEqual((await offline(page)).slice(0, 4), ['false:0', 'false:0', 'true:1', 'false:0']);
    await page.context().close();
  });

  test('a failed scan warns and changes nothing', async () => {
    const page = await open();
    await waitLog(page, '[WARN] Local network response delayed — Retrying link...');
    assert.ok((await offline(page)).every((s) => s === 'false:0'));
    await page.context().close();
  });

  test('the first scan zooms onto the server, clamped near the map edge', async () => {
    const page = await open({ storage: { zr_srv_idx: '8' }, api: { '/api/audit': json([]) } });
    await waitLog(page, '[AUDIT] Network scan complete. 0/0 nodes active.');
    await page.clock.runFor(1600);
    // Sydney would put the view's left edge at 761.7; the right edge of the map holds it at 719.4.
    assert.equal(await page.$eval('#world-svg', (s) => s.getAttribute('viewBox')), '719.4 272.5 292.6 142.9');
    await page.context().close();
  });

  // The first scan's zoom once enlarged the city names with the map, the chosen one right over
  // the power button.
  // Names in view and shown, each with its height and the controls over the map that it meets.
  const COVERS = ['#btn-group', '#btn-label', '#route-diagram', '#main-topstrip', '#mobile-topnav', '.mobile-status-strip'];
  const mapNames = (page) => page.evaluate((covers) => {
    const boxes = covers.map((c) => [c, document.querySelector(c)])
      .filter(([, e]) => e.checkVisibility()).map(([c, e]) => [c, e.getBoundingClientRect()]);
    return [...document.querySelectorAll('#markers .m-label')].flatMap((l) => {
      const r = l.getBoundingClientRect();
      const inView = r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight;
      if (!inView || getComputedStyle(l).opacity === '0') return [];
      const meets = boxes.filter(([, b]) => r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom);
      return [{ city: l.textContent, height: r.height, meets: meets.map(([c]) => c) }];
    });
  }, COVERS);

  for (const [width, height] of [[1440, 900], [820, 1180], [390, 844]]) {
    // Amsterdam's zoom brings London's marker under the power button.
    test(`at ${width}x${height} the names keep their size and stay clear of the controls after the zoom`, async () => {
      for (const [idx, city] of [['0', 'New York'], ['4', 'Amsterdam']]) {
        const audit = gate();
        const page = await open({ viewport: { width, height }, storage: { zr_srv_idx: idx }, api: { '/api/audit': audit.handler } });
        await page.evaluate(() => document.fonts.ready);
        await settle(page);
        const before = await mapNames(page);
        assert.ok(before.length > 0, 'no name in view before the scan');
        await until(() => audit.pending === 1);
        audit.release(json(Array(11).fill({ alive: true })));
        await waitLog(page, '[AUDIT] Network scan complete. 11/11 nodes active.');
        await page.clock.runFor(1600);
        await settle(page);
        const after = await mapNames(page);
        const heights = before.map((n) => n.height);
        for (const [when, names] of [['before', before], ['after', after]]) {
          assert.deepEqual(names.filter((n) => n.meets.length), [], `${city}: names over controls ${when} the scan`);
        }
        for (const n of after) {
          assert.ok(n.height >= Math.min(...heights) - 0.5 && n.height <= Math.max(...heights) + 0.5,
            `${city}: ${n.city} is ${n.height} px high after the scan, ${heights} before`);
        }
        assert.ok(after.some((n) => n.city === city), `${city}: the chosen server's name is not shown after the scan`);
        await page.context().close();
      }
    });
  }

  test('names hide and show again as the window changes size', async () => {
    // London's name lies under the top strip on a desktop, and in the open on a phone. The page
    // answers a new size at its next frame, which the paused clock does not hold back.
    const page = await open({ viewport: { width: 390, height: 844 } });
    for (const [width, height, london] of [[390, 844, true], [1440, 900, false], [390, 844, true]]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => document.fonts.ready);
      let names;
      await until(async () => {
        await settle(page);
        names = await mapNames(page);
        return names.some((n) => n.city === 'London') === london;
      }).catch(() => assert.fail(`${width} px: London is ${london ? 'hidden' : 'shown'}`));
      assert.deepEqual(names.filter((n) => n.meets.length), [], `${width} px`);
    }
    await page.context().close();
  });
});

describe('best-node search', () => {
  const cases = [
    // From Los Angeles the region is the two US servers; New York's 12 ms wins.
    { name: 'a faster alive node wins', idx: '1', audit: [{ alive: true }, { alive: true }], city: 'New York',
      line: '[SMART-ROUTING] Switching to New York (Optimal path)' },
    { name: 'a tie goes to the earlier item', idx: '1', ping: 12, audit: [{ alive: true }, { alive: true }],
      city: 'New York', line: '[SMART-ROUTING] Switching to New York (Optimal path)' },
    { name: 'dead nodes keep the selection', idx: '1', audit: [{ alive: false }, { alive: false }],
      city: 'Los Angeles' },
    { name: 'a failed search keeps it too', idx: '1', audit: null, city: 'Los Angeles',
      line: '[WARN] Regional audit failed. Using default priority.' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const api = { '/api/proxy/check': json({ alive: false }) };
      if (c.audit) api['/api/audit'] = (req) => json(JSON.parse(req.postData()).length === 2 ? c.audit : []);
      const page = await open({ storage: { zr_srv_idx: c.idx }, api });
      if (c.ping) await page.$eval('.server-item:nth-child(2)', (i, p) => i.setAttribute('data-ping', p), c.ping);
      await page.click('#shield-btn');
      await waitLog(page, /^\[FAIL\] Node unreachable/);
      assert.deepEqual(await activeCities(page), [c.city]);
      const lines = await logLines(page);
      if (c.line) assert.ok(lines.includes(c.line), lines.join('\n'));
      assert.ok(lines.includes(`[PROBE] Establishing SSH Tunnel: ${c.city} (via ${c.city === 'New York' ? 'HTTPS' : 'HTTP'} Proxy)...`));
      // The user's own choice stays stored.
      assert.equal(await page.evaluate(() => localStorage.getItem('zr_srv_idx')), c.idx);
      await page.context().close();
    });
  }

  test('a server alone in its region sends no search', async () => {
    // Seoul: the only South Korean entry, and no other host contains "94".
    const page = await open({ storage: { zr_srv_idx: '10' }, api: { '/api/proxy/check': json({ alive: false }) } });
    await page.click('#shield-btn');
    await waitLog(page, /^\[FAIL\] Node unreachable/);
    assert.equal(page.apiCalls('/api/audit').length, 1);  // the start-up scan only
    await page.context().close();
  });
});

describe('connection', () => {
  test('a reachable node: every connected look, storage, stats and heartbeat; then disconnect', async () => {
    const page = await open({ api: { '/api/proxy/check': ALIVE } });
    assert.deepEqual({ ...(await look(page)), shield: null },
      { ...DISCONNECTED, shield: null, proxy: ['─ ─ ─', false, '─ ─ ─'] });
    await connectNow(page);
    assert.deepEqual(await look(page), CONNECTED);
    const lines = await logLines(page);
    const from = lines.indexOf('[SYS] Initializing multi-service handshake...');
    assert.deepEqual(lines.slice(from).filter((l) => !l.startsWith('[AUDIT]') && !l.startsWith('[NET]')
      && !l.startsWith('[ERR]') && !l.startsWith('[WARN]')).map((l) => l.replace(/0x[0-9A-F]{1,4}$/, '0x#')), [
      '[SYS] Initializing multi-service handshake...',
      '[BACKEND] Authenticating with fastssh.com...',
      '[PROBE] Establishing SSH Tunnel: New York (via HTTPS Proxy)...',
      '[DNS] Resolved via secure resolver.',
      '[ENC] TLS record dispatched. Key: 0x#',
      '[ROUTE] Link stable. Bandwidth nominal.',
      '[KEEP] Heartbeat OK (12ms)',
    ]);
    assert.deepEqual(JSON.parse(page.apiCalls('/api/proxy/check')[0].body), { host: 'us1.fastssh.com', port: 443, type: 'HTTPS' });
    assert.equal(page.apiCalls('/api/connect').length, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('zr_was_connected')), 'true');
    const stats = () => page.$$eval('#s-sent, #s-recv, #s-ping, #s-time', (es) => es.map((e) => e.textContent));
    assert.deepEqual(await stats(), ['—', '—', '12 ms', '00:00:00']);
    await page.clock.runFor(15000);
    await waitLog(page, '[KEEP] Heartbeat OK → us1.fastssh.com:443 (12ms)');
    await page.clock.runFor(3661000 - 15000);
    assert.equal((await stats())[3], '01:01:01');
    // The route diagram is lit step by step: five icons, values after 4 s.
    assert.equal(await page.$$eval('.rd-node-val.lit', (v) => v.length), 5);

    await page.click('#shield-btn');
    assert.deepEqual(await look(page), DISCONNECTED);
    assert.equal(await page.evaluate(() => localStorage.getItem('zr_was_connected')), 'false');
    assert.equal(page.apiCalls('/api/disconnect').length, 1);
    // The uptime keeps counting after a disconnect; no heartbeat runs.
    const beats = (await logLines(page)).filter((l) => l.startsWith('[KEEP] Heartbeat OK →')).length;
    await page.clock.runFor(30000);
    assert.equal((await logLines(page)).filter((l) => l.startsWith('[KEEP] Heartbeat OK →')).length, beats);
    assert.equal((await stats())[3], '01:01:31');
    await page.context().close();
  });

  test('an unreachable node: NODE OFFLINE, then CLICK TO PROTECT unless a newer attempt has its own label', async () => {
    const check = gate();
    const page = await open({ storage: { zr_srv_idx: '2' }, api: { '/api/proxy/check': check.handler } });
    await page.click('#shield-btn');
    assert.equal(await label(page), 'OPTIMIZING...');
    await until(() => check.pending === 1);
    check.release(json({ alive: false, reason: 'Timed out <b>' }));
    await waitLog(page, '[FAIL] Node unreachable: Timed out <b>. Try another server.');
    assert.equal(await label(page), 'NODE OFFLINE');
    assert.equal(await connectedText(page), 'DISCONNECTED');
    await page.clock.runFor(2000);
    assert.equal(await label(page), 'CLICK TO PROTECT');

    // A second failure, then a new attempt before the 2 s are over.
    await page.click('#shield-btn');
    await until(() => check.pending === 1);
    check.release(json({}));
    await waitLog(page, '[FAIL] Node unreachable: Refused. Try another server.');
    await page.clock.runFor(1000);
    await page.click('#shield-btn');
    await page.clock.runFor(1500);
    assert.equal(await label(page), 'OPTIMIZING...');
    check.release(json({ alive: false }));
    await page.context().close();
  });

  test('a click during the attempt aborts it, also when the node answers reachable afterwards', async () => {
    const check = gate();
    const page = await open({ storage: { zr_srv_idx: '2' }, api: { '/api/proxy/check': check.handler } });
    await page.click('#shield-btn');
    await until(() => check.pending === 1);
    await page.click('#shield-btn');
    assert.equal(await lastLine(page), '[KILL SWITCH] Connection aborted.');
    check.release(ALIVE);
    await page.clock.runFor(1000);
    assert.deepEqual({ ...(await look(page)), proxy: null }, { ...DISCONNECTED, proxy: null });
    assert.equal(page.apiCalls('/api/connect').length, 0);
    await page.context().close();
  });

  test('a reload after a connection restores it 1200 ms after start; a click cancels the restore', async () => {
    let page = await open({ api: { '/api/proxy/check': ALIVE } });
    await connectNow(page);
    await page.reload();
    assert.ok((await logLines(page)).includes('[SYS] Restoring previous session state...'));
    await page.clock.runFor(1199);
    assert.equal(page.apiCalls('/api/proxy/check').length, 1);
    await advanceUntil(page, () => document.getElementById('conn-text').textContent === 'CONNECTED');
    await page.context().close();

    page = await open({ storage: { zr_was_connected: 'true', zr_srv_idx: '2' }, api: { '/api/proxy/check': json({ alive: false }) } });
    await page.click('#shield-btn');
    await waitLog(page, /^\[FAIL\] Node unreachable/);
    await page.clock.runFor(3000);
    assert.equal(page.apiCalls('/api/proxy/check').length, 1);
    await page.context().close();
  });

  test('a server click while connected moves the live view without a request', async () => {
    const page = await open({ api: { '/api/proxy/check': ALIVE } });
    await connectNow(page);
    const checks = page.apiCalls('/api/proxy/check').length;
    await page.click('.server-item:nth-child(4)');
    assert.deepEqual(await page.$$eval('#proxy-ip, #rdn-proxy-val, #info-host', (es) => es.map((e) => e.textContent)),
      ['8.8.8.8', '8.8.8.8', '8.8.8.8']);
    assert.equal(await page.$$eval('#markers .m-pulse.on', (p) => p.length), 2);
    assert.equal(page.apiCalls('/api/proxy/check').length, checks);
    assert.equal(await page.$eval('#tunnel-line', (l) => l.getAttribute('x2')), String((8.6 + 180) * 1000 / 360));
    await page.context().close();
  });
});
