// The dashboard in Debian's Chromium, served by the real engine.
//
// Each test file calls startDashboard() once: it checks that it runs inside a network namespace
// that holds only loopback, starts the engine in a temporary working directory, starts a trap
// proxy and launches Chromium with every non-loopback request sent to that trap. Pages come from
// openPage(), whose context routes every request for another host to a local fixture or aborts
// it. A routed request never reaches the network layer; anything that does ends up at the trap,
// and stop() fails the file when the trap saw a single request.

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, 'node_modules');

export const BASE = 'http://127.0.0.1:8080';
const ENGINE = process.env.VELTRANE_ENGINE ?? path.resolve(here, '../../build/veltrane');
// Debian's Chromium binary itself: the /usr/bin/chromium wrapper adds flags from /etc/chromium.d
// that load and update extensions, which would call out on every start.
const CHROMIUM = process.env.VELTRANE_CHROMIUM ?? '/usr/lib/chromium/chromium';

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);
export const isLoopback = (url) => {
  const u = new URL(url);
  return u.protocol === 'data:' || u.protocol === 'blob:' || LOOPBACK.has(u.hostname);
};

// Refuses to run anywhere but in a namespace of its own: the engine probes public addresses.
function assertIsolated() {
  const links = readFileSync('/proc/net/dev', 'utf8')
    .split('\n')
    .slice(2)
    .map((l) => l.split(':')[0].trim())
    .filter(Boolean);
  if (links.length !== 1 || links[0] !== 'lo') {
    throw new Error(
      `browser tests must run in a network namespace holding only loopback (scripts/netns-run); ` +
        `interfaces here: ${links.join(', ')}`,
    );
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function startEngine(args) {
  if (await portOpen(8080)) throw new Error('127.0.0.1:8080 is taken already in this namespace');
  const dir = mkdtempSync(path.join(tmpdir(), 'veltrane-browser-'));
  const proc = spawn(ENGINE, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.once('exit', (code, sig) => resolve(code ?? sig)));
  proc.once('error', (e) => { output += `spawn ${ENGINE}: ${e.message}\n`; });
  const deadline = Date.now() + 30_000;
  while (!(await portOpen(8080))) {
    if (proc.exitCode !== null || proc.signalCode !== null || Date.now() > deadline) {
      proc.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`engine did not serve 127.0.0.1:8080:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    output: () => output,
    // The console is written by a thread of its own, so a line may follow the answer that
    // caused it by a moment: wait for it rather than read the output at once.
    async waitForOutput(re, ms = 5_000) {
      const deadline = Date.now() + ms;
      while (!re.test(output) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      return output;
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        process.kill(proc.pid, 'SIGTERM');
        const t = setTimeout(() => proc.exitCode === null && process.kill(proc.pid, 'SIGKILL'), 10_000);
        await exited;
        clearTimeout(t);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// An HTTP proxy on loopback that answers nothing: Chromium sends it every request that was not
// routed by the test, so each one it records went past the routing.
function startTrap() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(`${req.method} ${req.url}`);
    res.writeHead(502).end();
  });
  server.on('connect', (req, socket) => {
    hits.push(`CONNECT ${req.url}`);
    socket.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({ port: server.address().port, hits, close: () => new Promise((r) => server.close(r)) }),
    );
  });
}

// The browser's own profile, in a temporary directory, with spell checking off and no dictionary.
// Typing a value that ends in a word separator (' ada ', an address with a trailing space) has
// Blink check the finished word; the browser then loads the profile's dictionaries, by default
// the one of its locale (en-US), finds none in a fresh profile and downloads it from the
// dictionary server through the profile's own network context, which no context's routing sees.
// The test contexts take their spell checking from this profile. No switch or feature turns the
// download off, and checking off alone still loads the listed dictionaries: the list must be empty.
function browserProfile() {
  const dir = mkdtempSync(path.join(tmpdir(), 'veltrane-chromium-'));
  mkdirSync(path.join(dir, 'Default'));
  writeFileSync(path.join(dir, 'Default', 'Preferences'), JSON.stringify({
    browser: { enable_spellchecking: false },
    spellcheck: { dictionaries: [], dictionary: '' },
  }));
  return dir;
}

// Fixtures for the outside style sheets: the icon library from its package at the version the page
// asks for, and the font families of the style sheet's stacks from their packages.
const fontFiles = new Map();
function fontSheet() {
  let css = '';
  for (const [family, pkg] of [['Outfit', 'outfit'], ['Roboto Mono', 'roboto-mono']]) {
    const dir = path.join(modules, '@fontsource', pkg, 'files');
    for (const f of readdirSync(dir)) {
      const m = f.match(/^[a-z-]+-latin-(\d00)-normal\.woff2$/);
      if (!m || f.includes('-ext-')) continue;
      fontFiles.set(f, path.join(dir, f));
      css += `@font-face{font-family:'${family}';font-style:normal;font-weight:${m[1]};` +
        `font-display:swap;src:url(https://fonts.fixture/${f}) format('woff2')}\n`;
    }
  }
  return css;
}

function fixtureFor(url) {
  const u = new URL(url);
  const fa = u.pathname.match(/\/font-awesome\/6\.5\.0\/(css|webfonts)\/([\w.-]+)$/);
  if (fa) {
    const file = path.join(modules, '@fortawesome/fontawesome-free', fa[1], fa[2]);
    const type = fa[1] === 'css' ? 'text/css' : 'font/woff2';
    return { status: 200, contentType: type, body: readFileSync(file) };
  }
  if (u.searchParams.has('family')) {
    return { status: 200, contentType: 'text/css', body: fontSheet() };
  }
  if (u.hostname === 'fonts.fixture' && fontFiles.has(u.pathname.slice(1))) {
    return { status: 200, contentType: 'font/woff2', body: readFileSync(fontFiles.get(u.pathname.slice(1))) };
  }
  return null;
}

// `args`: the engine's command line (none by default).
export async function startDashboard({ args = [] } = {}) {
  assertIsolated();
  let engine = await startEngine(args);
  // The engine as the pages see it: restart() stops it and starts it again with the same command
  // line, under pages that stay open.
  const current = {
    output: () => engine.output(),
    waitForOutput: (re, ms) => engine.waitForOutput(re, ms),
    stop: () => engine.stop(),
    async restart({ between } = {}) {
      await engine.stop();
      if (between) await between();
      engine = await startEngine(args);
    },
  };
  const trap = await startTrap();
  const profile = browserProfile();
  let browser;
  try {
    // A persistent launch is the one that takes a profile directory; the pages still get a fresh
    // context each from openPage(), and the profile's own context stays unused.
    const profileContext = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        // One list: Chromium keeps only the last --disable-features, so this repeats the driver's
        // own and adds the services that call home (form hints, translation, time, updates).
        '--disable-features=' + [
          'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
          'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
          'ThirdPartyStoragePartitioning', 'AvoidCorsURLLoaderRestartOnRedirect', 'OptimizationHints',
          'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch',
          'AutofillServerCommunication', 'Translate', 'CertificateTransparencyComponentUpdater',
        ].join(','),
        '--disable-client-side-phishing-detection', '--disable-domain-reliability', '--no-pings',
        // Components installed on demand ask for updates even with component updates off: send
        // those to a closed loopback port.
        '--component-updater=url-source=http://127.0.0.1:9/',
        // Once the namespace has a link besides loopback (a test's far side) the browser counts
        // itself online and asks the account service about its sign-in: send that there too.
        '--gaia-url=http://127.0.0.1:9/', '--google-apis-url=http://127.0.0.1:9/',
        '--lso-url=http://127.0.0.1:9/',
        `--proxy-server=http://127.0.0.1:${trap.port}`,
      ],
    });
    browser = profileContext.browser();
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    await trap.close();
    await current.stop();
    throw e;
  }
  const outside = [];
  const openContexts = new Set();

  return {
    browser,
    engine: current,
    // Every non-loopback URL the pages asked for, in order, and what the routing did with it.
    outside,
    // Options: viewport, deviceScaleFactor, script (false answers /app.js with an empty script, for tests of the
    // markup and style alone), serviceWorkers ('block' unless given), signedIn (default true: a
    // session token in storage, so the dashboard script keeps the page).
    async openPage({ viewport = { width: 1440, height: 900 }, deviceScaleFactor = 1, script = true,
      serviceWorkers = 'block', signedIn = true, routes = {} } = {}) {
      const context = await browser.newContext({ viewport, deviceScaleFactor, serviceWorkers });
      await context.route('**/*', async (route) => {
        const url = route.request().url();
        for (const [pattern, answer] of Object.entries(routes)) {
          if (new URL(url).pathname === pattern && isLoopback(url)) return route.fulfill(answer);
        }
        if (isLoopback(url)) {
          if (!script && new URL(url).pathname === '/app.js') {
            return route.fulfill({ status: 200, contentType: 'text/javascript', body: '' });
          }
          return route.continue();
        }
        const fixture = fixtureFor(url);
        outside.push({ url, answer: fixture ? 'fixture' : 'aborted' });
        return fixture ? route.fulfill(fixture) : route.abort('blockedbyclient');
      });
      if (signedIn) {
        await context.addInitScript(() => {
          try { localStorage.setItem('zr_session', 'browser-test'); } catch { /* opaque origins */ }
        });
      }
      // Closing a context detaches its frames, and Playwright sends a request that a detached frame
      // still has waiting for the routing on to the network: the trap saw the dashboard's IP-echo
      // requests that way, now and then, when a test closed its page mid-way. So the context goes
      // offline and its pages leave for about:blank, which ends their scripts and requests, first.
      const close = context.close.bind(context);
      context.close = async (options) => {
        openContexts.delete(context);
        await context.setOffline(true).catch(() => {});
        await Promise.all(context.pages().map((p) => p.goto('about:blank', { timeout: 5000 }).catch(() => {})));
        return close(options);
      };
      openContexts.add(context);
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      page.errors = errors;
      return page;
    },
    // Fails when anything reached the trap, after closing everything this file started.
    async stop() {
      for (const context of openContexts) await context.close().catch(() => {});
      await browser.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
      await trap.close();
      await current.stop();
      if (trap.hits.length) {
        throw new Error(`requests reached the network layer un-routed:\n${trap.hits.join('\n')}`);
      }
    },
  };
}

// Ends every running transition and one-shot animation at once, so reads see the settled page
// without waiting. Endless animations run on.
export async function settle(page) {
  await page.evaluate(() => {
    for (const a of document.getAnimations()) {
      if (Number.isFinite(a.effect?.getComputedTiming().endTime)) a.finish();
    }
  });
}

// Opens the overlays named (the servers drawer, the log panel with its backdrop, the installer
// modal) and closes the others, then settles the page.
export async function showOverlays(page, { drawer = false, log = false, modal = false } = {}) {
  await page.evaluate(([drawer, log, modal]) => {
    document.body.classList.toggle('servers-open', drawer);
    document.getElementById('log-panel').classList.toggle('open', log);
    document.getElementById('log-panel-overlay').classList.toggle('visible', log);
    document.getElementById('installer-modal').classList.toggle('open', modal);
  }, [drawer, log, modal]);
  await settle(page);
}

// Computed style values of one element: style(page, '#x', ['color', 'opacity']).
export function style(page, selector, props, pseudo = null) {
  return page.evaluate(
    ([sel, ps, pseudo]) => {
      const el = document.querySelector(sel);
      if (!el) throw new Error(`no element ${sel}`);
      const cs = getComputedStyle(el, pseudo);
      return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
    },
    [selector, props, pseudo],
  );
}
