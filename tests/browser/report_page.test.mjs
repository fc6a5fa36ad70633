// wstally-load's --report page, looked at in headless Chromium (Debian's /usr/bin/chromium
// through playwright-core) as a user would: a staged run against a real wstally (watched
// with --watch) and a second target that fails some handshakes in set ways and drops some
// connections, and a merge of that run with another made at the same time. Each chart must
// be there with its title and axis names: connections open with the server's count on the
// same axes, failures and drops with a line per kind, one latency histogram per target on
// a log count axis; all within the window at 1280 and at 800 px wide, stage labels apart,
// and nothing fetched from anywhere.
//
// Run with `node --test report_page.test.mjs`; CTest sets WSTALLY_BIN, WSTALLY_LOAD_BIN and
// WSTALLY_SCREENSHOT_DIR (where report_page_1280.png and report_page_800.png are written).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { startFixtureServer } from './fixture_server.mjs';
import { CHROMIUM, CHROMIUM_ARGS, canConnect, chromium, freePort, sleep } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverBinary = process.env.WSTALLY_BIN || path.resolve(here, '../../build/wstally');
const toolBinary = process.env.WSTALLY_LOAD_BIN || path.resolve(here, '../../build/wstally-load');
const screenshotDir = process.env.WSTALLY_SCREENSHOT_DIR || os.tmpdir();

const WIDTHS = [1280, 800];
const TOOL_DEADLINE_MS = 30_000;

// Every child this file started, killed by PID when the tests end (or the process exits).
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

// Runs wstally-load to its end: { status, out, err }; killed after TOOL_DEADLINE_MS.
function runTool(args) {
  return new Promise((resolve, reject) => {
    const child = track(spawn(toolBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => (out += chunk));
    child.stderr.setEncoding('utf8').on('data', (chunk) => (err += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), TOOL_DEADLINE_MS);
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`cannot run ${toolBinary}: ${error.message}`));
    });
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ status: signal ? `killed by ${signal}` : code, out, err });
    });
  });
}

// wstally on 127.0.0.1:port; resolves once it accepts, rejects with its log after 5 s.
async function startWstally(port) {
  const child = track(spawn(serverBinary, ['-host', '127.0.0.1', '-port', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] }));
  let log = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => (log += chunk));
  const deadline = Date.now() + 5000;
  while (!(log.includes('Server started on') && (await canConnect(port)))) {
    if (child.exitCode !== null || Date.now() >= deadline) {
      child.kill('SIGKILL');
      throw new Error(`wstally not accepting on port ${port} within 5 s; its log:\n${log}`);
    }
    await sleep(25);
  }
  return child;
}

// What a report page shows, read from its DOM in the browser.
function readReport() {
  const box = (element) => {
    const r = element.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
  };
  return {
    innerWidth: window.innerWidth,
    scrollWidth: document.documentElement.scrollWidth,
    charts: [...document.querySelectorAll('figure.chart')].map((figure) => ({
      key: figure.dataset.chart,
      title: figure.querySelector('figcaption')?.textContent ?? '',
      countScale: figure.dataset.countScale ?? null,
      yUnit: figure.querySelector('svg.y-axis .unit')?.textContent ?? '',
      xUnit: figure.querySelector('svg.area .unit')?.textContent ?? '',
      yTicks: [...figure.querySelectorAll('svg.y-axis .tick')].map((t) => t.textContent),
      legend: [...figure.querySelectorAll('.legend [data-series]')].map((s) => s.dataset.series),
      // Each series' line pieces, as [x, y] in the plot's own units (y grows downwards).
      series: Object.entries(
        [...figure.querySelectorAll('polyline[data-series]')].reduce((all, line) => {
          const points = line.getAttribute('points').trim().split(/\s+/).map((p) => p.split(',').map(Number));
          (all[line.dataset.series] ??= []).push(...points);
          return all;
        }, {}),
      ),
      plotHeight: figure.querySelector('svg.inner')?.viewBox.baseVal.height ?? 0,
      bars: [...figure.querySelectorAll('rect.bar')].map((bar) => ({
        count: Number(bar.dataset.count),
        height: Number(bar.getAttribute('height')),
      })),
      box: box(figure),
      plot: box(figure.querySelector('svg.area')),
      texts: [...figure.querySelectorAll('text, figcaption, .legend span, .note')].map((t) => ({ text: t.textContent, ...box(t) })),
      spanLabels: [...figure.querySelectorAll('text.span-label')].map((t) => ({ text: t.textContent, ...box(t) })),
      spanTitles: [...figure.querySelectorAll('svg.inner rect > title')].map((t) => t.textContent),
    })),
  };
}

describe('report page', { timeout: 120_000 }, () => {
  let workDir;
  let fixture;
  let browser;
  const runs = {}; // name: the tool's { status, out, err }
  const pages = {}; // "run" or "merged": path of the HTML file

  before(async () => {
    for (const binary of [serverBinary, toolBinary]) assert.ok(existsSync(binary), `${binary} not found (set WSTALLY_BIN, WSTALLY_LOAD_BIN)`);
    workDir = mkdtempSync(path.join(os.tmpdir(), 'wstally-report-page-'));
    // A server for each run, so that each run's --watch counts what that run opened there.
    const serverPorts = [await freePort(), await freePort()];
    await Promise.all(serverPorts.map(startWstally));
    fixture = await startFixtureServer();
    const [wstallyUrl, otherWstallyUrl] = serverPorts.map((port) => `ws://127.0.0.1:${port}/ws`);
    const fixtureUrl = `ws://127.0.0.1:${fixture.port}/ws`;
    pages.run = path.join(workDir, 'run.html');
    pages.merged = path.join(workDir, 'merged.html');
    // Two runs at the same time; the first against two targets, in stages of which three
    // are short, so that their labels crowd.
    const [first, second] = await Promise.all([
      runTool(['--stages', '1200ms:80,100ms:120,100ms:120,100ms:100,300ms:60', '--timeout', '500ms', '--close-timeout', '300ms',
        '--watch', '--ping-interval', '200ms', '--json', '--report', pages.run, wstallyUrl, fixtureUrl]),
      runTool(['--connections', '40', '--hold', '1500ms', '--watch', '--json', otherWstallyUrl]),
    ]);
    Object.assign(runs, { first, second });
    const files = [first, second].map((run, i) => {
      const file = path.join(workDir, `run${i}.json`);
      writeFileSync(file, run.out);
      return file;
    });
    runs.merged = await runTool(['merge', '--report', pages.merged, ...files]);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (fixture) await fixture.close();
    for (const child of children) child.kill('SIGKILL');
    if (workDir) rmSync(workDir, { recursive: true, force: true });
  });

  it('made its runs as planned: failures and drops at the second target only', () => {
    // The thresholds' defaults fail the run with the second target's failures and drops.
    assert.equal(runs.first.status, 1, runs.first.err);
    assert.equal(runs.second.status, 0, runs.second.err);
    assert.equal(runs.merged.status, 1, runs.merged.err);
    const summary = JSON.parse(runs.first.out);
    assert.ok(summary.failures.bad_handshake > 0 && summary.failures.timeout > 0, JSON.stringify(summary.failures));
    assert.ok(summary.dropped > 0, `dropped ${summary.dropped}`);
    assert.equal(summary.targets[0].failed, 0);
    assert.ok(summary.targets[0].latency_ms.count > 0 && summary.targets[1].latency_ms.count > 0);
    assert.ok(fixture.tally.refused > 0 && fixture.tally.dropped > 0, JSON.stringify(fixture.tally));
  });

  for (const width of WIDTHS) {
    it(`shows every chart of the run, within a window ${width} px wide`, async () => {
      const page = await browser.newPage({ viewport: { width, height: 900 } });
      const requests = [];
      page.on('request', (request) => requests.push(request.url()));
      await page.goto(pathToFileURL(pages.run).href, { waitUntil: 'load' });
      const report = await page.evaluate(readReport);
      await page.screenshot({ path: path.join(screenshotDir, `report_page_${width}.png`), fullPage: true });
      await page.close();

      assert.deepEqual(requests, [pathToFileURL(pages.run).href], 'the page fetched something besides itself');
      assert.ok(report.scrollWidth <= report.innerWidth, `the page scrolls sideways: ${report.scrollWidth} > ${report.innerWidth}`);
      const byKey = (key) => report.charts.filter((chart) => chart.key === key);
      assert.deepEqual(report.charts.map((chart) => chart.key), ['open', 'setup', 'failures', 'latency', 'latency', 'ping']);
      for (const chart of report.charts) {
        assert.ok(chart.title.length > 0, `a ${chart.key} chart without a title`);
        assert.ok(chart.yUnit.length > 0 && chart.xUnit.length > 0, `${chart.title}: axis names "${chart.yUnit}", "${chart.xUnit}"`);
        assert.ok(chart.yTicks.length >= 2, `${chart.title}: y ticks ${chart.yTicks}`);
        // Within the window: the figure and every piece of its text.
        assert.ok(chart.box.left >= 0 && chart.box.right <= report.innerWidth, `${chart.title}: ${JSON.stringify(chart.box)}`);
        for (const text of chart.texts) {
          assert.ok(text.left >= 0 && text.right <= report.innerWidth, `${chart.title}: "${text.text}" at ${text.left}..${text.right}`);
        }
        // Charts take the page's width: the figure (less the body's margins), and the plot
        // the figure's, less the y axis and a margin for the last x label.
        assert.ok(chart.box.width >= report.innerWidth - 100, `${chart.title}: ${chart.box.width} px wide in ${report.innerWidth}`);
        assert.ok(chart.plot.right >= chart.box.right - 20, `${chart.title}: the plot ends at ${chart.plot.right} of ${chart.box.right}`);
        for (const [i, a] of chart.spanLabels.entries()) {
          for (const b of chart.spanLabels.slice(i + 1)) {
            const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
            assert.ok(apart, `${chart.title}: labels "${a.text}" and "${b.text}" overlap`);
          }
        }
      }

      const [open] = byKey('open');
      assert.equal(open.title, "Connections open, and the server's count");
      // The second target has no count of its own: the count is of one count URL of two, and
      // says so.
      assert.deepEqual(open.legend, ['open', 'server_count_partial']);
      assert.deepEqual(open.series.map(([key]) => key), ['open', 'server_count_partial'], 'the count and open are not on one chart');
      // The second target's connections are open but no server counts them: a gap.
      const highest = (points) => Math.min(...points.map(([, y]) => y)); // y grows downwards
      const [[, openPoints], [, countPoints]] = open.series;
      assert.ok(highest(openPoints) < highest(countPoints) - 5, 'no gap between open and the server count');
      // Every stage and the closing shaded; a label left out where there is no room for it.
      const phases = ['stage 1', 'stage 2', 'stage 3', 'stage 4', 'stage 5', 'closing'];
      assert.deepEqual(open.spanTitles, phases);
      const labels = open.spanLabels.map((label) => label.text);
      assert.ok(labels.length >= 4 && labels.includes('stage 1') && labels.includes('closing'), `labels ${labels}`);

      const [failures] = byKey('failures');
      assert.deepEqual(failures.legend, ['timeout', 'bad_handshake', 'dropped']);
      for (const [key, points] of failures.series) {
        assert.ok(highest(points) < failures.plotHeight, `the ${key} line never leaves zero`);
      }

      const histograms = byKey('latency');
      const urls = JSON.parse(runs.first.out).targets.map((target) => target.url);
      assert.deepEqual(histograms.map((chart) => chart.title), urls.map((url) => `Handshake latency: ${url}`));
      for (const chart of [...histograms, ...byKey('ping')]) {
        assert.equal(chart.countScale, 'log');
        assert.equal(chart.yUnit, 'count (log scale)');
        assert.deepEqual(chart.yTicks, chart.yTicks.map((_, i) => ['1', '10', '100', '1000', '10k'][i]));
        assert.ok(chart.bars.length > 0, `${chart.title}: no bars`);
        // Heights grow with the logarithm of the count (from half a count), not the count.
        const perDecade = chart.bars.map((bar) => bar.height / Math.log10(bar.count / 0.5));
        for (const each of perDecade) assert.ok(Math.abs(each - perDecade[0]) < 0.5, `${chart.title}: ${perDecade}`);
      }
      // The targets' histograms share their axes, to compare.
      assert.deepEqual(histograms[0].yTicks, histograms[1].yTicks);
    });
  }

  it('keeps the time charts in a merged report, the runs added up', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.goto(pathToFileURL(pages.merged).href, { waitUntil: 'load' });
    const report = await page.evaluate(readReport);
    await page.close();
    assert.ok(report.scrollWidth <= report.innerWidth);
    // Three targets over the two runs: a histogram each.
    assert.deepEqual(report.charts.map((chart) => chart.key), ['open', 'setup', 'failures', 'latency', 'latency', 'latency', 'ping']);
    const [open] = report.charts;
    // The first run's count covers one of its two count URLs, so the sum covers two of three.
    assert.deepEqual(open.series.map(([key]) => key), ['open', 'server_count_partial']);
    // At 1 s, each line is the sum of the runs' records for that second (both runs were
    // holding then): read back through the chart's y axis.
    const top = Number(open.yTicks.at(-1));
    const x1s = open.series[0][1][1][0]; // the open line has no gap: its second point is at 1 s
    const valueAt = (points, seconds) => {
      const point = points.find(([x]) => Math.abs(x - x1s * seconds) < 0.2);
      return point ? (top * (open.plotHeight - point[1])) / open.plotHeight : NaN;
    };
    const valueAt1s = (points) => valueAt(points, 1);
    const records = [runs.first, runs.second].map((run) => JSON.parse(run.out).timeline.find((r) => Math.floor(r.t) === 1));
    const sum = (key) => records.reduce((total, record) => total + record[key], 0);
    assert.ok(records.every((record) => record.open > 0), JSON.stringify(records));
    assert.ok(Math.abs(valueAt1s(open.series[0][1]) - sum('open')) < 0.5, `open at 1 s: ${valueAt1s(open.series[0][1])}, the runs' ${sum('open')}`);
    // Each run watched its own server (which answers a subscription at once): their sum,
    // drawn when the later of their counts came.
    assert.ok(records.every((record) => record.server_count !== null), JSON.stringify(records));
    const count = valueAt(open.series[1][1], Math.max(...records.map((record) => record.server_count_t)));
    assert.ok(Math.abs(count - sum('server_count')) < 0.5, `server count at 1 s: ${count}, the runs' ${sum('server_count')}`);
  });
});
