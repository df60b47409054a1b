// Pages with scripted answers: `/api/` paths of the dashboard's origin and the public services the
// script asks (IP-echo services, the map mirror), each answered by a fixture or aborted, and every
// request the page made recorded in order.
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import { BASE, isLoopback } from './harness.mjs';

export const json = (body, status = 200) => ({
  status,
  contentType: 'application/json',
  body: JSON.stringify(body),
});
export const text = (body, status = 200) => ({ status, contentType: 'text/plain', body });
export const ABORT = 'abort';

// The public services of the dashboard script, by host name.
export const IPAPI = 'ipapi.co';
export const IPIFY = 'api.ipify.org';
export const ICANHAZ = 'icanhazip.com';
export const MIRROR = 'raw.githubusercontent.com';

// Opens a page on `path` with:
//   api: { '/api/x': answer | (request) => answer }   for the page's own origin (others go to the engine)
//   hosts: { 'host.name': answer | (request) => answer }  for other origins (others are aborted)
//   storage: local storage to seed before the first load only (reloads keep what the page wrote)
//   clock: install Playwright's clock, paused, before loading (default true); time then moves
//          only through page.clock.runFor() and the like
// An answer is a route.fulfill() argument, ABORT, or a promise of either.
export async function openWith(dash, path, {
  api = {}, hosts = {}, storage = {}, clock = true, signedIn = true, viewport, serviceWorkers,
} = {}) {
  const page = await dash.openPage({ signedIn, viewport, serviceWorkers });
  const requests = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    requests.push({ method: r.method(), host: u.host, path: u.pathname + u.search, url: r.url(),
      body: r.postData() });
  });
  // On the context, so that the service worker's own requests are answered too.
  await page.context().route('**/*', async (route) => {
    const url = route.request().url();
    const u = new URL(url);
    const handler = isLoopback(url) ? api[u.pathname] : hosts[u.hostname];
    if (handler === undefined) return route.fallback();
    const answer = await (typeof handler === 'function' ? handler(route.request()) : handler);
    if (answer === ABORT) return route.abort('connectionrefused');
    return route.fulfill(answer);
  });
  await page.context().addInitScript((seed) => {
    try {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
    } catch { /* opaque origins */ }
  }, storage);
  if (clock) {
    const t0 = Date.now();
    await page.clock.install({ time: t0 });
    // The installed clock runs until it is paused; on a busy machine installing can take longer
    // than the second allowed here, and pausing in the past is refused: pause ahead of it instead.
    try {
      await page.clock.pauseAt(t0 + 1000);
    } catch {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    }
  }
  page.requests = requests;
  page.apiCalls = (p) => requests.filter((r) => r.host === '127.0.0.1:8080' && r.path === p);
  await page.goto(BASE + path, { waitUntil: 'domcontentloaded' });
  return page;
}

// Texts of the log entries the script added (the layout's ready line left out).
export function logLines(page) {
  return page.$$eval('#log-box .log', (els) =>
    els.map((e) => e.textContent.replace(/^\[\d\d:\d\d:\d\d\] /, '')).filter((t) => !t.startsWith('[SYSTEM]')));
}

// The newest log line, leaving out the IP discovery's own lines: discovery runs in the background
// from start-up and may log at any moment after an action under test.
export async function lastLine(page) {
  const discovery = /^\[NET\] IP Discovery: |^\[ERR\] All IP discovery services failed\.$/;
  return (await logLines(page)).filter((l) => !discovery.test(l)).at(-1);
}

// Waits until a log line equal to `line` (or matching it, for a RegExp) is there.
export function waitLog(page, line) {
  const src = line instanceof RegExp ? { re: line.source, flags: line.flags } : { eq: line };
  return page.waitForFunction((m) => [...document.querySelectorAll('#log-box .log')].some((e) => {
    const t = e.textContent.replace(/^\[\d\d:\d\d:\d\d\] /, '');
    return m.eq !== undefined ? t === m.eq : new RegExp(m.re, m.flags).test(t);
  }), src);
}

// A held answer: requests to `handler` wait until `release(answer)`.
export function gate() {
  const waiting = [];
  return {
    handler: () => new Promise((resolve) => waiting.push(resolve)),
    release(answer) { for (const r of waiting.splice(0)) r(answer); },
    get pending() { return waiting.length; },
  };
}

// Moves the paused clock on in steps of `step` ms until `fn(arg)` holds in the page; answers and
// timers can then interleave as they would in real time. Gives up after `limit` ms of page time.
export async function advanceUntil(page, fn, arg, { step = 50, limit = 20000 } = {}) {
  for (let t = 0; t <= limit; t += step) {
    if (await page.evaluate(fn, arg)) return t;
    await page.clock.runFor(step);
  }
  throw new Error(`not reached within ${limit} ms of page time: ${fn}`);
}

// Waits (in real time) until `fn()` holds on the test's side.
export async function until(fn, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A SOCKS5 server on loopback that takes "no authentication" and relays CONNECT requests, its
// outgoing connections leaving from `localAddress` when given. A name in `hosts` is dialled at the
// address it maps to, without a lookup. Resolves to the listening server.
export function startSocks5(localAddress, hosts = {}) {
  const server = net.createServer((client) => {
    client.on('error', () => {});
    client.once('data', () => {
      client.write(Buffer.from([5, 0]));
      client.once('data', (req) => {
        if (req[0] !== 5 || req[1] !== 1) return client.destroy();
        let host;
        let at;
        if (req[3] === 1) { host = [...req.subarray(4, 8)].join('.'); at = 8; }
        else if (req[3] === 3) { host = req.subarray(5, 5 + req[4]).toString(); at = 5 + req[4]; }
        else return client.destroy();
        host = Object.hasOwn(hosts, host) ? hosts[host] : host;
        const dest = net.connect({ port: req.readUInt16BE(at), host, localAddress }, () => {
          client.write(Buffer.from([5, 0, 0, 1, 0, 0, 0, 0, 0, 0]));
          client.pipe(dest).pipe(client);
        });
        dest.on('error', () => client.destroy());
      });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A second network namespace behind a veth pair, inside the test file's own namespace: to the
// engine its addresses are off this machine (reached through a real interface, so route mode
// tunnels through a node there and the kill switch checks it), yet nothing leaves the test's
// namespace. The near side is 10.203.0.1; the far side has 10.203.0.2 to 10.203.0.9.
export function startFarSide() {
  const name = `vt-far-${process.pid}`;
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  ip('netns', 'add', name);
  ip('link', 'add', 'vtk0', 'type', 'veth', 'peer', 'name', 'vtk1', 'netns', name);
  ip('addr', 'add', '10.203.0.1/24', 'dev', 'vtk0');
  ip('link', 'set', 'vtk0', 'up');
  ip('-n', name, 'link', 'set', 'lo', 'up');
  for (let i = 2; i <= 9; i++) ip('-n', name, 'addr', 'add', `10.203.0.${i}/24`, 'dev', 'vtk1');
  ip('-n', name, 'link', 'set', 'vtk1', 'up');
  const servers = new Set();
  return {
    name,
    // microsocks on the far side at `address`:`port`, taking only `user` and `pass` when given.
    // stop() kills it; start() starts it again at the same place.
    async microsocks({ address = '10.203.0.2', port = 1081, user, pass } = {}) {
      const args = ['netns', 'exec', name, 'microsocks', '-i', address, '-p', String(port)];
      if (user !== undefined) args.push('-u', user, '-P', pass);
      const server = {
        address, port, proc: null,
        async start() {
          // `ip netns exec` runs the program in its own process: the PID is microsocks's.
          this.proc = spawn('ip', args, { stdio: 'ignore' });
          servers.add(this);
          for (let i = 0; i < 200; i++) {
            if (await reachable(address, port)) return;
            await new Promise((r) => setTimeout(r, 25));
          }
          throw new Error(`microsocks did not listen on ${address}:${port}`);
        },
        async stop() {
          const proc = this.proc;
          this.proc = null;
          servers.delete(this);
          if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
          const exited = new Promise((r) => proc.once('exit', r));
          process.kill(proc.pid, 'SIGKILL');
          await exited;
        },
      };
      await server.start();
      return server;
    },
    async close() {
      for (const s of [...servers]) await s.stop();
      try { ip('link', 'del', 'vtk0'); } catch { /* gone with the namespace */ }
      try { ip('netns', 'del', name); } catch { /* already gone */ }
    },
  };
}

function reachable(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Waits until the page shows the look `want`, the status pill and the connection badge as one
// text ("PROTECTED | CONNECTED"); resolves with the time taken.
export async function waitLook(page, want, ms = 5_000) {
  const start = Date.now();
  await page.waitForFunction((w) =>
    `${document.getElementById('prot-badge').textContent} | ${document.getElementById('conn-text').textContent}` === w,
  want, { timeout: ms });
  return Date.now() - start;
}

// Goes through the sign-in page `page` shows as a new user would, with the engine's backend,
// until the dashboard is there.
export async function signInOn(page) {
  await page.fill('#req-email', 'new.user@example.test');
  await page.click('#request-btn');
  await page.waitForSelector('#step-username', { state: 'visible' });
  await page.click('#confirm-user-btn');
  await page.click('#login-btn');
  await page.waitForURL(`${BASE}/`);
}

// Opens the sign-in page and signs in (signInOn); resolves with the dashboard page.
export async function signIn(dash, { viewport } = {}) {
  const page = await openWith(dash, '/login.html', { signedIn: false, clock: false, viewport });
  await signInOn(page);
  return page;
}

// Adds a SOCKS5 proxy through the page's custom proxy form.
export async function addProxy(page, { host, port, user = '', pass = '', label }) {
  if (!(await page.isVisible('#cf-host'))) await page.click('#proxy-adder-head');
  await page.fill('#cf-host', host);
  await page.fill('#cf-port', String(port));
  await page.selectOption('#cf-type', 'SOCKS5');
  await page.fill('#cf-label', label);
  await page.fill('#cf-user', user);
  await page.fill('#cf-pass', pass);
  await page.click('#add-proxy-btn');
}
