// Screenshots of the dashboard at the widths people use, for looking at by eye.
//   scripts/netns-run node tests/browser/screenshots.mjs OUT_DIR
// Each size is taken as the page loads, with the drawer open and with the log panel open.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { BASE, settle, startDashboard } from './harness.mjs';

const out = path.resolve(process.argv[2] ?? 'screenshots');
mkdirSync(out, { recursive: true });
const sizes = [
  ['desktop', 1440, 900], ['tablet', 900, 1000], ['tablet-narrow', 800, 1000],
  ['phone', 390, 844], ['phone-small', 360, 740],
];
const states = {
  closed: () => {},
  drawer: () => document.body.classList.add('servers-open'),
  log: () => {
    document.getElementById('log-panel').classList.add('open');
    document.getElementById('log-panel-overlay').classList.add('visible');
  },
  installer: () => document.getElementById('installer-modal').classList.add('open'),
};

const dash = await startDashboard();
try {
  for (const [name, width, height] of sizes) {
    const page = await dash.openPage({ viewport: { width, height }, script: process.env.WITH_SCRIPT === '1' });
    await page.goto(`${BASE}/`, { waitUntil: 'networkidle' });
    await page.evaluate(() => document.fonts.ready);
    for (const [state, fn] of Object.entries(states)) {
      await page.evaluate(fn);
      await settle(page);
      await page.screenshot({ path: path.join(out, `${name}-${state}.png`) });
      await page.evaluate(() => {
        document.body.classList.remove('servers-open');
        document.getElementById('log-panel').classList.remove('open');
        document.getElementById('log-panel-overlay').classList.remove('visible');
        document.getElementById('installer-modal').classList.remove('open');
      });
      await settle(page);
    }
    await page.context().close();
  }
} finally {
  await dash.stop();
}
console.log(`screenshots in ${out}`);
