// Screenshots of the dashboard at the widths people use, for looking at by eye.
//   scripts/netns-run node tests/browser/screenshots.mjs OUT_DIR
// Each size is taken as the page loads, with the drawer open and with the log panel open.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { BASE, showOverlays, startDashboard } from './harness.mjs';

const out = path.resolve(process.argv[2] ?? 'screenshots');
mkdirSync(out, { recursive: true });
const sizes = [
  ['desktop', 1440, 900], ['tablet', 900, 1000], ['tablet-narrow', 800, 1000],
  ['phone', 390, 844], ['phone-small', 360, 740],
];
const states = {
  closed: {},
  drawer: { drawer: true },
  log: { log: true },
  installer: { modal: true },
};

const dash = await startDashboard();
try {
  for (const [name, width, height] of sizes) {
    const page = await dash.openPage({ viewport: { width, height }, script: process.env.WITH_SCRIPT === '1' });
    await page.goto(`${BASE}/`, { waitUntil: 'networkidle' });
    await page.evaluate(() => document.fonts.ready);
    for (const [state, overlays] of Object.entries(states)) {
      await showOverlays(page, overlays);
      await page.screenshot({ path: path.join(out, `${name}-${state}.png`) });
    }
    await page.context().close();
  }
} finally {
  await dash.stop();
}
console.log(`screenshots in ${out}`);
