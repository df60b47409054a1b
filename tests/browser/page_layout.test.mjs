// The dashboard's three layouts: which regions show at each width, where the left panel and the
// log panel sit closed and open, the stacking of layers, and that the page itself never scrolls.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BASE, showOverlays, startDashboard } from './harness.mjs';

const HEIGHT = 800;

let dash;
let page;
before(async () => {
  dash = await startDashboard();
  page = await dash.openPage({ script: false, viewport: { width: 1200, height: HEIGHT } });
  await page.goto(`${BASE}/`);
});
after(async () => dash?.stop());

const layoutOf = (w) => (w >= 1200 ? 'desktop' : w >= 768 ? 'tablet' : 'phone');

// The page at `width` with every overlay closed.
async function at(width) {
  await page.setViewportSize({ width, height: HEIGHT });
  await showOverlays(page);
}

const open = (overlays) => showOverlays(page, overlays);

const rect = (sel) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom };
}, sel);

// The visible element at the centre of `sel` (or at a point inside it), described by the region
// it belongs to.
const REGIONS = ['#mobile-topnav', '#main-topstrip', '#panel-left', '#log-panel', '#installer-modal',
  '#sidebar-overlay', '#log-panel-overlay', '.center'];
const topAt = (sel, fx = 0.5, fy = 0.5) => page.evaluate(([sel, fx, fy, regions]) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  const hit = document.elementFromPoint(r.x + r.width * fx, r.y + r.height * fy);
  return regions.find((q) => hit?.closest(q)) ?? hit?.tagName;
}, [sel, fx, fy, REGIONS]);

const shown = () => page.evaluate(() => {
  // In view; the info card counts while displayed, since it may lie below the panel's fold.
  const vis = (sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const placed = sel === '.info-card' ? el.closest('#panel-left').getBoundingClientRect() : r;
    return el.checkVisibility() && r.width > 0 && r.height > 0 &&
      placed.right > 0 && placed.bottom > 0 && placed.x < innerWidth && placed.y < innerHeight;
  };
  return Object.fromEntries([
    '#mobile-topnav', '#main-topstrip', '.mobile-status-strip', '.topstrip-brand',
    '.header-status-wrap', '#servers-toggle-desktop', '#ip-arrow', '#sidebar-close-btn', '.logo',
    '.info-card', '#panel-left', '#log-panel', '#btn-layer', '#route-diagram',
  ].map((s) => [s, vis(s)]));
});

const WIDTHS = [1200, 1199, 961, 960, 959, 850, 768, 767, 400, 360, 320];

describe('regions and panels at each width', () => {
  for (const w of WIDTHS) {
    test(`${w} px (${layoutOf(w)})`, async () => {
      const layout = layoutOf(w);
      const phone = layout === 'phone';
      await at(w);

      // Which regions show. The drawer's contents wrap and drop the info card from 569 to 959.
      const s = await shown();
      assert.deepEqual(s, {
        '#mobile-topnav': phone,
        '#main-topstrip': !phone,
        '.mobile-status-strip': phone,
        '.topstrip-brand': !phone,
        '.header-status-wrap': !phone,
        '#servers-toggle-desktop': layout === 'tablet',
        '#ip-arrow': !phone,
        '#sidebar-close-btn': false,
        '.logo': layout === 'desktop',
        '.info-card': layout === 'desktop',
        '#panel-left': layout === 'desktop',
        '#log-panel': false,
        '#btn-layer': true,
        '#route-diagram': true,
      });

      // The page never scrolls, whatever is open.
      for (const state of [{}, { drawer: true, log: true }]) {
        await open(state);
        await page.mouse.move(w / 2, HEIGHT / 2);
        await page.mouse.wheel(0, 2000);
        assert.deepEqual(await page.evaluate(() => {
          const d = document.scrollingElement;
          return [scrollX, scrollY, d.scrollWidth <= innerWidth, d.scrollHeight <= innerHeight,
            getComputedStyle(document.documentElement).overflow, getComputedStyle(document.body).overflow];
        }), [0, 0, true, true, 'hidden', 'hidden'], JSON.stringify(state));
      }

      // Left panel, open.
      await open({ drawer: true });
      const left = await rect('#panel-left');
      if (layout === 'desktop') {
        assert.deepEqual([left.x, left.y, left.w, left.h], [0, 0, 310, HEIGHT]);
      } else if (layout === 'tablet') {
        assert.deepEqual([left.x, left.y, left.w, left.h], [0, 0, Math.min(295, w * 0.9), HEIGHT]);
      } else {
        const width = w <= 360 ? 280 : 285;
        assert.deepEqual([left.x, left.y, left.w, left.h], [0, 52, width, HEIGHT - 52]);
      }
      const drawerShows = await shown();
      assert.equal(drawerShows['#sidebar-close-btn'], layout !== 'desktop');
      assert.equal(drawerShows['.logo'], !phone);
      assert.equal(drawerShows['.info-card'], layout === 'desktop' || w >= 960 || w < 569);
      // The sidebar dimming layer shows on tablets only.
      assert.equal(await page.$eval('#sidebar-overlay', (e) => getComputedStyle(e).display !== 'none'),
        layout === 'tablet');

      // Left panel, closed: the desktop keeps it; elsewhere it is wholly out of view.
      await open({});
      const closed = await rect('#panel-left');
      if (layout === 'desktop') assert.equal(closed.x, 0);
      else assert.ok(closed.right <= 0, `closed drawer reaches ${closed.right}`);

      // Log panel: off the right edge or below the bottom when closed; at the edge when open.
      const logClosed = await rect('#log-panel');
      await open({ log: true });
      const logOpen = await rect('#log-panel');
      if (phone) {
        assert.ok(logClosed.y >= HEIGHT, `closed sheet at ${logClosed.y}`);
        assert.deepEqual([logOpen.x, logOpen.w, logOpen.h, logOpen.bottom], [0, w, HEIGHT * 0.8, HEIGHT]);
      } else {
        assert.ok(logClosed.x >= w, `closed log panel at ${logClosed.x}`);
        assert.deepEqual([logOpen.right, logOpen.w, logOpen.y, logOpen.h], [w, 330, 0, HEIGHT]);
      }
    });
  }
});

describe('stacking', () => {
  const Z = {
    '.map-layer': [1, 1, 1],
    '.center': ['auto', 'auto', 1],
    '#btn-layer': [999, 999, 10],
    '#route-diagram': [50, 50, 95],
    '.mobile-status-strip': [null, null, 90],
    '#panel-left': [100, 10004, 10001],
    '#main-topstrip': [100, 10002, null],
    '#log-panel-overlay': [9997, 9997, 10004],
    '#log-panel': [9998, 9998, 10005],
    '#installer-modal': [10000, 10000, 10000],
    '#sidebar-overlay': [null, 10003, null],
    '#mobile-topnav': [null, null, 10005],
    '#shield-btn': [1000, 1000, 1000],
    '.map-glow-orb': [2, 2, 2],
    '.breach-hover-label': [100, 100, null],
    '.threat-tooltip': [null, null, 100],
  };
  for (const [w, col] of [[1440, 0], [900, 1], [390, 2]]) {
    test(`levels at ${w} px (${layoutOf(w)})`, async () => {
      await at(w);
      await open({ drawer: true, log: true, modal: true });
      const got = await page.evaluate((sels) => Object.fromEntries(sels.map((s) => {
        const el = document.querySelector(s);
        // A layer that is not shown in this layout has no level.
        let hidden = false;
        for (let e = el; e; e = e.parentElement) hidden ||= getComputedStyle(e).display === 'none';
        const z = getComputedStyle(el).zIndex;
        return [s, hidden ? null : z === 'auto' ? 'auto' : Number(z)];
      })), Object.keys(Z));
      const want = Object.fromEntries(Object.entries(Z).map(([s, v]) => [s, v[col]]));
      assert.deepEqual(got, want);
    });
  }

  test('tablet: the top strip lies above the open log panel and the dialog; the open drawer above the strip', async () => {
    await at(900);
    await open({ log: true, modal: true });
    // The log toggle sits at the strip's right end, over the open log panel.
    assert.equal(await topAt('#log-toggle-btn-desktop'), '#main-topstrip');
    assert.equal(await topAt('#servers-toggle-desktop'), '#main-topstrip');
    // The open drawer covers the strip, and its dimming layer the rest of the page.
    await open({ drawer: true, log: true, modal: true });
    assert.equal(await topAt('#main-topstrip', 0.05), '#panel-left');
    assert.equal(await topAt('#main-topstrip', 0.9), '#sidebar-overlay');
  });

  test('phone: the top bar, the open drawer and the open log sheet lie above the dialog', async () => {
    await at(390);
    await open({ drawer: true, modal: true });
    assert.equal(await topAt('#mobile-topnav'), '#mobile-topnav');
    assert.equal(await topAt('#panel-left', 0.5, 0.1), '#panel-left');
    // The drawer opens below the top bar: its toggle stays reachable to close it again.
    assert.equal(await topAt('#servers-toggle-mobile'), '#mobile-topnav');
    await open({ log: true, modal: true });
    assert.equal(await topAt('#log-panel'), '#log-panel');
    await open({ modal: true });
    assert.equal(await topAt('.center'), '#installer-modal');
  });

  test('desktop: the open log panel and its dimming layer cover the top strip; the dialog covers all', async () => {
    await at(1440);
    await open({ log: true });
    assert.equal(await topAt('#log-panel', 0.5, 0.02), '#log-panel');
    assert.equal(await topAt('#main-topstrip', 0.3), '#log-panel-overlay');
    await open({ log: true, modal: true });
    assert.equal(await topAt('#log-panel'), '#installer-modal');
  });
});

describe('steps inside the layouts', () => {
  test('at exactly 960 px the top strip stacks its parts; at 959 and 961 it is a row', async () => {
    for (const [w, dir] of [[961, 'row'], [960, 'column'], [959, 'row']]) {
      await at(w);
      assert.equal(await page.$eval('#main-topstrip', (e) => getComputedStyle(e).flexDirection), dir, `${w}`);
    }
  });

  test('at 850 px and narrower the top strip stacks its two IP read-outs', async () => {
    for (const [w, dir] of [[851, 'row'], [850, 'column'], [768, 'column']]) {
      await at(w);
      const real = await rect('#real-ip');
      const proxy = await rect('#proxy-ip');
      assert.equal(proxy.y > real.bottom, dir === 'column', `${w}`);
    }
  });

  test('the phone top bar is 48 high from 400 px down, while drawer and centre start at 52', async () => {
    for (const [w, bar] of [[401, 52], [400, 48], [360, 48]]) {
      await at(w);
      await open({ drawer: true });
      assert.equal((await rect('#mobile-topnav')).h, bar, `${w}`);
      assert.equal((await rect('#panel-left')).y, 52, `${w}`);
      assert.equal((await rect('.center')).y, 52, `${w}`);
    }
  });

  test('the power button shrinks with the width', async () => {
    for (const [w, size, icon] of [[1200, 120, 46], [1199, 115, 45], [767, 90, 38], [360, 70, 28], [320, 60, 24]]) {
      await at(w);
      assert.deepEqual([(await rect('#btn-group')).w, await page.$eval('#shield-btn', (e) => getComputedStyle(e).fontSize)],
        [size, `${icon}px`], `${w}`);
    }
  });

  test('on phones the route diagram docks to the bottom edge, and floats again at 360 px', async () => {
    await at(390);
    const docked = await rect('#route-diagram');
    assert.deepEqual([docked.x, docked.w, docked.bottom], [0, 390, HEIGHT]);
    await at(360);
    const floating = await rect('#route-diagram');
    assert.ok(floating.bottom <= HEIGHT - 20 && floating.x > 0 && floating.right < 360,
      JSON.stringify(floating));
  });
});

// A zoomed window has a fractional width. Every such width must fall in one of the two layouts
// beside it: a frame of that width shows the page exactly as one of its whole-pixel neighbours.
// The frame gets its fractional width the way a zoomed window does: a whole number of pixels
// drawn at a zoom that makes them a fractional number of CSS pixels.
test('fractional widths fall in one of the neighbouring layouts', async () => {
  await at(1440);
  const signature = (width) => page.evaluate(async (width) => {
    const frame = document.createElement('iframe');
    const zoom = Math.ceil(width) / width;
    frame.style.cssText = `position:fixed;left:0;top:0;border:0;zoom:${zoom};width:${width}px;height:700px`;
    frame.src = '/';
    const loaded = new Promise((r) => frame.addEventListener('load', r));
    document.body.append(frame);
    await loaded;
    const doc = frame.contentDocument;
    doc.body.classList.add('servers-open');
    const win = frame.contentWindow;
    const props = ['display', 'position', 'zIndex', 'flexDirection', 'flexWrap', 'paddingTop',
      'paddingLeft', 'fontSize', 'gap', 'minWidth', 'maxHeight', 'borderBottomStyle', 'pointerEvents'];
    const sels = ['#mobile-topnav', '#main-topstrip', '.mobile-status-strip', '#panel-left',
      '.section', '.section-title', '.server-list-container', '.server-item', '.logo', '.info-card',
      '#btn-group', '#btn-label', '#route-diagram', '#log-panel', '.ip-group', '.ip-val', '.ip-lbl',
      '.stat-val', '#sidebar-overlay', '.srv-flag', '.badge', '#sidebar-close-btn', '.servers-toggle-btn'];
    const sig = sels.map((s) => {
      const cs = win.getComputedStyle(doc.querySelector(s));
      return `${s} ${props.map((p) => cs[p]).join(' ')}`;
    });
    const below = Math.ceil(width);
    const fractional = win.matchMedia(`(${below - 1}px < width) and (width < ${below}px)`).matches;
    frame.remove();
    return { fractional, sig };
  }, width);

  for (const edge of [1200, 1151, 961, 960, 851, 768, 569, 401, 361, 321]) {
    const mid = await signature(edge - 0.5);
    assert.ok(mid.fractional, `the frame is not ${edge - 0.5} px wide`);
    const below = (await signature(edge - 1)).sig;
    const above = (await signature(edge)).sig;
    assert.notDeepEqual(below, above, `nothing changes at ${edge} px`);
    const same = (a) => a.every((line, i) => line === mid.sig[i]);
    assert.ok(same(below) || same(above),
      `${edge - 0.5} px matches neither ${edge - 1} nor ${edge} px:\n` +
      mid.sig.filter((l, i) => l !== below[i] && l !== above[i]).join('\n'));
  }
});
