// The peer side of bench/capture_vs_playwright.sh: the same capture done the
// way a Playwright user would, driving Debian's chromium through
// playwright-core. 5 pages (one context each, 1920x1080) work through the
// URLs; each URL: goto with "networkidle", then a PNG of every direct child
// div of #sections, as base64 text.
//
//   node capture_playwright.cjs <chromium> <rounds> <url>...
// prints one JSON line: {"cold": s, "best": s, "mean": s, "shots": n, "bytes": n}
//   node capture_playwright.cjs <chromium> serve <url>...
// launches and captures once, prints {"cold": s}, then for each line "round"
// read from standard input captures once more and prints {"seconds": s,
// "shots": n, "bytes": n}; ends at "quit" or the end of its input (so the
// caller can alternate its own rounds with these)
const { chromium } = require('playwright-core');

async function main() {
  const [executablePath, roundsText, ...urls] = process.argv.slice(2);
  const serve = roundsText === 'serve';
  const rounds = Math.max(1, parseInt(roundsText, 10) || 1);
  const t0 = performance.now();
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const pages = [];
  for (let i = 0; i < 5; i++) {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    pages.push(await context.newPage());
  }
  const captureAll = async () => {
    const results = new Array(urls.length);
    let next = 0;
    await Promise.all(pages.map(async (page) => {
      while (next < urls.length) {
        const i = next++;
        await page.goto(urls[i], { waitUntil: 'networkidle', timeout: 30000 });
        const shots = [];
        for (const div of await page.locator('#sections > div').all())
          shots.push((await div.screenshot()).toString('base64'));
        results[i] = shots;
      }
    }));
    // The answer a caller would get.
    return JSON.stringify({ status: 'success', key: 'sendDrawIamge', result: results });
  };
  let answer = await captureAll();
  const cold = (performance.now() - t0) / 1000;
  const shotsOf = (text) => JSON.parse(text).result.reduce((n, l) => n + l.length, 0);
  if (serve) {
    console.log(JSON.stringify({ cold }));
    const lines = require('readline').createInterface({ input: process.stdin });
    for await (const line of lines) {
      if (line.trim() !== 'round') break;
      const s = performance.now();
      answer = await captureAll();
      const seconds = (performance.now() - s) / 1000;
      console.log(JSON.stringify({ seconds, shots: shotsOf(answer), bytes: Buffer.byteLength(answer) }));
    }
    await browser.close();
    return;
  }
  const times = [];
  for (let r = 0; r < rounds; r++) {
    const s = performance.now();
    answer = await captureAll();
    times.push((performance.now() - s) / 1000);
  }
  const shots = shotsOf(answer);
  await browser.close();
  console.log(JSON.stringify({
    cold, best: Math.min(...times), mean: times.reduce((a, b) => a + b, 0) / times.length,
    shots, bytes: Buffer.byteLength(answer),
  }));
}

main().catch((e) => { console.error(e); process.exit(1); });
