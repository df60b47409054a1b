// The dashboard's look: the state classes the script switches, hover rules that must hold for
// them, fonts, and text selection. The page runs without its script, so only the style sheet
// decides what is seen.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { BASE, settle, startDashboard, style } from './harness.mjs';

const ACCENT = 'rgb(0, 255, 102)';
const RED = 'rgb(255, 51, 102)';
const MUTED = 'rgb(100, 116, 139)';

let dash;
let page;
before(async () => {
  dash = await startDashboard();
  page = await dash.openPage({ script: false });
  await page.goto(`${BASE}/`);
});
after(async () => dash?.stop());

// Each test starts from the page as served.
beforeEach(async () => {
  await page.reload();
  await page.mouse.move(0, 0);
});

async function setClass(selector, classes, on = true) {
  await page.evaluate(([sel, cls, on]) => {
    for (const c of cls.split(' ')) document.querySelector(sel).classList.toggle(c, on);
  }, [selector, classes, on]);
  await settle(page);
}

// Whether a click at the centre of the element would reach it.
function takesClicks(selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return el.contains(hit);
  }, selector);
}

describe('server entries', () => {
  const item = '#main-server-list > li:nth-child(3)';

  test('active: accent tint, border and glow, green texts', async () => {
    const idle = await style(page, item, ['background-color', 'border-top-color']);
    await setClass(item, 'active');
    assert.deepEqual(await style(page, item, ['background-color', 'border-top-color', 'box-shadow']), {
      'background-color': 'rgba(0, 255, 102, 0.12)',
      'border-top-color': 'rgba(57, 255, 20, 0.32)',
      'box-shadow': 'rgba(0, 255, 102, 0.1) 0px 0px 15px 0px',
    });
    assert.notEqual(idle['background-color'], 'rgba(0, 255, 102, 0.12)');
    assert.equal((await style(page, `${item} .srv-region`, ['color'])).color, ACCENT);
    assert.equal((await style(page, `${item} .srv-city`, ['color'])).color, 'rgba(57, 255, 20, 0.6)');
    assert.equal((await style(page, `${item} .srv-ping`, ['color'])).color, ACCENT);
  });

  test('under the pointer an idle entry gets the faint fill, an active one keeps its tint', async () => {
    await page.hover(item);
    await settle(page);
    assert.equal((await style(page, item, ['background-color']))['background-color'], 'rgba(255, 255, 255, 0.04)');
    await page.hover('#main-server-list > li:nth-child(1)');
    await settle(page);
    assert.equal((await style(page, '#main-server-list > li:nth-child(1)', ['background-color']))['background-color'],
      'rgba(0, 255, 102, 0.12)');
  });

  test('node-offline: dimmed, grey, red border over the active one, and takes no clicks', async () => {
    for (const classes of ['node-offline', 'node-offline active']) {
      await page.reload();
      assert.equal(await takesClicks(item), true);
      await setClass(item, classes);
      assert.deepEqual(await style(page, item, ['opacity', 'filter', 'pointer-events', 'border-top-color']), {
        opacity: '0.5', filter: 'grayscale(0.8)', 'pointer-events': 'none',
        'border-top-color': 'rgba(255, 51, 102, 0.2)',
      }, classes);
      assert.equal(await takesClicks(item), false, classes);
    }
  });
});

test('tunnel entries: the marker is filled exactly when the label is selected, whatever the box says', async () => {
  const dot = (n) => style(page, `.tunnel-item:nth-child(${n}) .t-radio`, ['opacity'], '::after');
  // Entry 1 is ticked in the markup but not marked; entry 2 is marked but not ticked.
  assert.equal(await page.isChecked('.tunnel-item:nth-child(1) input'), true);
  assert.equal((await dot(1)).opacity, '0');
  await setClass('.tunnel-item:nth-child(2)', 'selected');
  assert.equal((await dot(2)).opacity, '1');
  const sel = '.tunnel-item:nth-child(2)';
  assert.deepEqual(await style(page, sel, ['background-color', 'border-top-color']),
    { 'background-color': 'rgba(0, 255, 102, 0.12)', 'border-top-color': 'rgba(57, 255, 20, 0.28)' });
  assert.equal((await style(page, `${sel} .t-radio`, ['border-top-color']))['border-top-color'], ACCENT);
  assert.equal((await style(page, `${sel} .t-name`, ['color'])).color, ACCENT);
  assert.deepEqual(await style(page, `${sel} .t-port`, ['opacity', 'color']), { opacity: '1', color: 'rgba(57, 255, 20, 0.65)' });
  assert.equal((await style(page, '.tunnel-item:nth-child(3) .t-port', ['opacity'])).opacity, '0.6');
  // The box itself is never drawn.
  assert.equal((await style(page, '.tunnel-item:nth-child(2) input', ['display'])).display, 'none');
});

test('protection badges keep their look when the script replaces the class list', async () => {
  for (const [cls, color, border] of [
    ['secure', ACCENT, 'rgba(0, 255, 102, 0.28)'],
    ['danger', RED, 'rgba(255, 51, 102, 0.28)'],
  ]) {
    for (const id of ['prot-badge', 'prot-badge-mob']) {
      await page.evaluate(([id, cls]) => { document.getElementById(id).className = cls; }, [id, cls]);
      await settle(page);
      assert.deepEqual(await style(page, `#${id}`, ['color', 'border-top-color', 'padding-top', 'padding-left', 'text-transform']),
        { color, 'border-top-color': border, 'padding-top': '5px', 'padding-left': '11px', 'text-transform': 'uppercase' }, `${id}.${cls}`);
    }
  }
});

test('power button: on turns it green; the classes without a look change nothing', async () => {
  const props = ['color', 'background-image', 'border-top-color', 'box-shadow', 'transform', 'opacity'];
  const idle = await style(page, '#shield-btn', props);
  assert.equal(idle.color, MUTED);
  // Only the listed classes have a look.
  await setClass('#shield-btn', 'active connecting');
  await setClass('#btn-layer', 'active');
  await setClass('#btn-group', 'active');
  assert.deepEqual(await style(page, '#shield-btn', props), idle);
  assert.equal((await style(page, '#btn-layer .ripple.r1', ['animation-name']))['animation-name'], 'orbit-cw');

  await setClass('#shield-btn', 'on');
  const on = await style(page, '#shield-btn', props);
  assert.equal(on.color, ACCENT);
  assert.equal(on['border-top-color'], 'rgba(57, 255, 20, 0.38)');
  assert.match(on['background-image'], /linear-gradient\(148deg, rgb\(7, 26, 15\), rgb\(3, 13, 7\)\)/);
  assert.match(on['box-shadow'], /rgba\(57, 255, 20, 0\.22\) 0px 0px 55px 0px, rgba\(57, 255, 20, 0\.09\) 0px 0px 30px 0px inset/);

  // The layer's on state trades the idle turning for the ripple-out, staggered.
  await setClass('#btn-layer', 'on');
  const ripples = await page.evaluate(() => [...document.querySelectorAll('.ripple')].map((r) => {
    const cs = getComputedStyle(r);
    return `${cs.animationName} ${cs.animationDuration} ${cs.animationDelay} ${cs.borderLeftColor}`;
  }));
  assert.deepEqual(ripples, ['ripout 2.4s 0s rgb(0, 255, 102)', 'ripout 2.4s 0.8s rgb(0, 255, 102)', 'ripout 2.4s 1.6s rgb(0, 255, 102)']);

  await setClass('#btn-label', 'kill');
  assert.deepEqual(await style(page, '#btn-label', ['color', 'letter-spacing']), { color: RED, 'letter-spacing': '2px' });
});

test('the installer button is invisible and takes no clicks until it is active', async () => {
  assert.deepEqual(await style(page, '#secret-install-btn', ['opacity', 'pointer-events']), { opacity: '0', 'pointer-events': 'none' });
  assert.equal(await takesClicks('#secret-install-btn'), false);
  await setClass('#secret-install-btn', 'active');
  assert.deepEqual(await style(page, '#secret-install-btn', ['opacity', 'pointer-events', 'animation-name']),
    { opacity: '0.8', 'pointer-events': 'auto', 'animation-name': 'secret-pulse' });
  assert.equal(await takesClicks('#secret-install-btn'), true);
});

test('status, map, route and log states take their looks', async () => {
  const cases = [
    ['#conn-pill', 'lit', '#conn-pill', { color: ACCENT, 'border-top-color': 'rgba(0, 255, 102, 0.2)' }],
    ['#conn-dot', 'lit', '#conn-dot', { 'background-color': ACCENT, 'animation-name': 'cblink' }],
    ['#real-ip', 'green', '#real-ip', { color: ACCENT }],
    ['#ip-arrow', 'lit', '#ip-arrow', { color: ACCENT }],
    ['#btn-label', 'on', '#btn-label', { color: ACCENT }],
    ['#s-ping', 'on', '#s-ping', { color: ACCENT }],
    ['#map-hub', 'active', '#map-hub .hub-ring.r2', { 'animation-name': 'hpulse', 'animation-delay': '0.5s' }],
    ['#map-hub', 'active', '#map-hub .hub-core', { opacity: '1' }],
    ['#map-hub', 'active', '#map-hub .hub-label', { opacity: '0.8' }],
    ['#log-box > .log', 'error', '#log-box > .log', { color: RED, 'font-weight': '700', 'text-transform': 'uppercase' }],
    ['#v-msg', 'success', '#v-msg', { color: ACCENT }],
    ['#v-msg', 'info', '#v-msg', { color: 'rgb(14, 165, 233)' }],
  ];
  for (const [target, cls, probe, want] of cases) {
    const before = await style(page, probe, Object.keys(want));
    await setClass(target, cls);
    assert.deepEqual(await style(page, probe, Object.keys(want)), want, `${target}.${cls}`);
    assert.notDeepEqual(before, want, `${target} looks the same without ${cls}`);
    await setClass(target, cls, false);
  }
  // Elements the script creates: map markers and the route diagram.
  const made = await page.evaluate(() => {
    const ns = 'http://www.w3.org/2000/svg';
    const g = document.createElementNS(ns, 'g');
    for (const [tag, cls] of [['circle', 'm-pulse on'], ['circle', 'm-dot sel'], ['text', 'm-label sel']]) {
      const el = document.createElementNS(ns, tag);
      el.setAttribute('class', cls);
      g.append(el);
    }
    document.getElementById('markers').append(g);
    document.getElementById('rd-flow').innerHTML =
      '<div class="rd-node"><div class="rd-node-icon active-icon" style="color:red"></div><div class="rd-node-info"><span class="rd-node-label">A</span><span class="rd-node-val lit">x</span></div></div>' +
      '<div class="rd-arrow-wrap"><div class="rd-arrow"><div class="rd-arrow-line lit"></div><span class="rd-arrow-tag">t</span></div></div>';
    const cs = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
    return {
      pulse: cs('.m-pulse').animationName,
      dot: [cs('.m-dot').fill, cs('.m-dot').strokeWidth],
      label: [cs('.m-label').fill, cs('.m-label').fontWeight],
      icon: cs('.rd-node-icon').color,
      val: cs('.rd-node-val').color,
      line: [cs('.rd-arrow-line').backgroundColor, cs('.rd-arrow-line', '::before').animationName],
      tag: cs('.rd-arrow-tag').color,
    };
  });
  assert.deepEqual(made, {
    pulse: 'mpulse', dot: [ACCENT, '8px'], label: [ACCENT, '700'],
    icon: ACCENT, val: ACCENT, line: [ACCENT, 'flowpkt'], tag: 'rgba(57, 255, 20, 0.65)',
  });
});

test('download button: muted and without hover fill while disabled, accent once enabled', async () => {
  await setClass('#installer-modal', 'open');
  const look = async () => {
    await page.hover('#v-dl-btn', { force: true });
    await settle(page);
    return style(page, '#v-dl-btn', ['color', 'background-color']);
  };
  assert.deepEqual(await look(), { color: MUTED, 'background-color': 'rgba(255, 255, 255, 0.03)' });
  await page.evaluate(() => { document.getElementById('v-dl-btn').disabled = false; });
  assert.deepEqual(await look(), { color: 'rgb(0, 0, 0)', 'background-color': ACCENT });
  await page.mouse.move(0, 0);
  await settle(page);
  assert.equal((await style(page, '#v-dl-btn', ['color'])).color, ACCENT);
});

test('fonts: the stacks name Outfit and Roboto Mono, which the page loads', async () => {
  assert.match((await style(page, 'body', ['font-family']))['font-family'], /^Outfit, sans-serif$/);
  for (const sel of ['#real-ip', '.srv-ping', '#log-box > .log', '#s-time', '#btn-label', '#cf-host']) {
    assert.match((await style(page, sel, ['font-family']))['font-family'], /^"Roboto Mono", monospace$/, sel);
  }
  await page.evaluate(() => document.fonts.ready);
  const loaded = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')));
  assert.ok(loaded.includes('Outfit'), loaded.join());
  assert.ok(loaded.includes('Roboto Mono'), loaded.join());
});

test('no text selection on the page, but form fields select and edit', async () => {
  // A double click on a word of the page selects nothing.
  await page.dblclick('#main-server-list > li:nth-child(2) .srv-city');
  assert.equal(await page.evaluate(() => String(window.getSelection())), '');
  await page.evaluate(() => { document.getElementById('proxy-form').style.display = 'flex'; });
  await setClass('#installer-modal', 'open');
  for (const sel of ['#v-user-name', '#v-code-input']) {
    await page.fill(sel, 'alpha be');
    await page.dblclick(sel, { position: { x: 30, y: 20 } });
    const picked = await page.$eval(sel, (i) => i.value.slice(i.selectionStart, i.selectionEnd));
    assert.equal(picked, 'alpha', sel);
    await page.keyboard.type('gamma');
    assert.equal(await page.inputValue(sel), 'gamma be', sel);
  }
  for (const sel of ['#cf-host', '#v-user-email']) {
    assert.equal((await style(page, sel, ['user-select']))['user-select'], 'text', sel);
  }
});
