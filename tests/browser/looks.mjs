// Screenshots of the dashboard's five looks under --dashboard-api, from the real engine with real
// upstreams on a far-side namespace, for the README:
//   make build && scripts/netns-run node tests/browser/looks.mjs doc/images
// DISCONNECTED and DIRECT come from an engine without route mode, PROTECTED, BLOCKED and
// UNREACHABLE from one with it.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startDashboard } from './harness.mjs';
import { addProxy, signIn, startFarSide, waitLook } from './fixtures.mjs';

const out = path.resolve(process.argv[2] ?? 'looks');
mkdirSync(out, { recursive: true });
const viewport = { width: 1280, height: 720 };

async function shot(page, name) {
  // The look is settled when the badge says so; the animations of the route get a moment more.
  await page.waitForTimeout(1500);
  await page.screenshot({ path: path.join(out, `look-${name}.png`) });
}

async function connectTo(page, proxy) {
  await addProxy(page, proxy);
  await page.waitForSelector('.cp-card .cp-badge.ok', { timeout: 15_000 });
  await page.click('.cp-card[data-idx="0"]');
  await page.click('#shield-btn');
}

// Each engine starts in a namespace that holds only loopback; its far side comes after.
async function withEngine(args, run) {
  const dash = await startDashboard({ args });
  const far = startFarSide();
  try {
    const upstream = await far.microsocks({ address: '10.203.0.2', user: 'alice', pass: 'look-pass' });
    const page = await signIn(dash, { viewport });
    await run(dash, page, { host: upstream.address, port: upstream.port, user: 'alice', pass: 'look-pass', label: 'Lab' }, upstream);
  } finally {
    await dash.stop().catch(() => {});
    await far.close();
  }
}

await withEngine(['--dashboard-api'], async (dash, page, proxy) => {
  await waitLook(page, 'UNPROTECTED | DISCONNECTED', 10_000);
  await shot(page, 'disconnected');
  await connectTo(page, proxy);
  await waitLook(page, 'UNPROTECTED | DIRECT — ROUTE MODE OFF', 15_000);
  await shot(page, 'direct');
});

await withEngine(['--dashboard-api', '--route'], async (dash, page, proxy, upstream) => {
  await connectTo(page, proxy);
  await waitLook(page, 'PROTECTED | CONNECTED', 15_000);
  await shot(page, 'protected');
  await upstream.stop();
  await waitLook(page, 'BLOCKED | NODE UNREACHABLE — TRAFFIC BLOCKED', 20_000);
  await shot(page, 'blocked');
  await dash.engine.stop();
  await waitLook(page, 'UNKNOWN | ENGINE UNREACHABLE', 5_000);
  await shot(page, 'unreachable');
});
console.log(`looks in ${out}`);
