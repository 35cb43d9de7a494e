// End-to-end test of the Tools screen in the real window: kav-connect under Xvfb, driven
// through WebKitWebDriver, with the speed-test and translation services played by the local
// HTTPS stand-in (a throw-away CA the agent trusts in its automation mode).
//
//   node tools_e2e.mjs --binary build/kav-connect --backend tools/dev-backend/server.js --key-file build/generated/app-signing-key \
//     --standin tests/standins/toolbox-services.mjs --sample src/toolbox/testdata/sample.pdf --out build
//
// Checks: a PDF compressed by Ghostscript is saved to Downloads; an office document named
// like a Windows device (CON.docx) is converted by LibreOffice and saved under a name that
// Downloads accepts; a long error keeps the
// tools below it within reach; a PDF's name comes from its document, or from its page's
// server; a text is translated; a speed test runs with live progress
// and ends with its figures drawn as a chart (the rates near what the stand-in imposes); a
// second test is cancelled. Screenshots at 720 x 560 (and the screen at 1000 x 700).

import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { Checks, DevBackend, Processes, agentEnv, closeWindow, finish, openWindow, parseArgs, until } from '../lib/window_rig.mjs';

const args = parseArgs(['binary', 'backend', 'key-file', 'standin', 'sample', 'out']);

const processes = new Processes();
const checks = new Checks();
const check = checks.check.bind(checks);

function makeCertificates(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const run = (argv) => execFileSync('openssl', argv, { stdio: 'ignore' });
  run(['req', '-x509', ...ec, '-keyout', join(dir, 'ca.key'), '-out', join(dir, 'ca.pem'), '-days', '2',
    '-subj', '/CN=Kav Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  run(['req', ...ec, '-keyout', join(dir, 'server.key'), '-out', join(dir, 'server.csr'), '-subj', '/CN=kav-test-server']);
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  run(['x509', '-req', '-in', join(dir, 'server.csr'), '-CA', join(dir, 'ca.pem'), '-CAkey', join(dir, 'ca.key'),
    '-CAcreateserial', '-out', join(dir, 'server.pem'), '-days', '2', '-extfile', join(dir, 'ext.cnf')]);
}

async function startStandin(dir) {
  const child = processes.start('node', [args.standin, '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server.key'),
    '--down-rate', '4000000', '--up-rate', '2000000', '--ping-delays', '20,30'], process.env, 'pipe');
  const port = await until('the stand-in', () => {
    const match = /\{"listening":(\d+)\}/.exec(child.output);
    return match ? Number(match[1]) : null;
  });
  return `https://127.0.0.1:${port}`;
}

async function textOf(wd, xpath) {
  return wd.text(await wd.findByXPath(xpath));
}

async function noHorizontalScroll(wd) {
  return wd.execute('return document.documentElement.scrollWidth <= window.innerWidth;');
}

async function pdfTest(wd, downloads) {
  await wd.click(await wd.findByXPath("//button[@id='pdf-kind-pdf']"));
  await wd.type(await wd.findByXPath("//input[@id='pdf-file']"), args.sample);
  await wd.click(await wd.findByXPath("//button[@id='pdf-convert']"));
  const result = await until('the conversion', async () => {
    const text = await textOf(wd, "//p[@id='pdf-result']");
    return text && text !== 'Converting…' ? text : null;
  }, 60000);
  const saved = join(downloads, 'sample.pdf');
  check(result === `Saved to ${saved}`, 'the compressed PDF is saved to Downloads', result);
  check(existsSync(saved) && readFileSync(saved).subarray(0, 5).toString() === '%PDF-', 'the saved file is a PDF');
  check(await noHorizontalScroll(wd), 'no horizontal scrolling at 720 x 560 (tools)');
  await wd.screenshot(join(args.out, 'tools-e2e-pdf-720x560.png'));
}

// The result's name comes from the document's: one that Downloads would refuse (a device
// name) is changed before converting, so the converted file is not lost at the save.
async function deviceNameTest(wd, home, downloads) {
  const input = join(home, 'documents', 'CON.docx');
  mkdirSync(dirname(input), { recursive: true });
  writeFileSync(input, readFileSync(join(dirname(args.sample), 'sample.docx')));
  await wd.click(await wd.findByXPath("//button[@id='pdf-kind-office']"));
  await wd.type(await wd.findByXPath("//input[@id='office-file']"), input);
  await wd.click(await wd.findByXPath("//button[@id='pdf-convert']"));
  const result = await until('the office conversion', async () => {
    const text = await textOf(wd, "//p[@id='pdf-result']");
    return text && text !== 'Converting…' ? text : null;
  }, 120000);
  const saved = join(downloads, 'CON_.pdf');
  check(result === `Saved to ${saved}`, 'CON.docx is saved as CON_.pdf', result);
  check(existsSync(saved) && readFileSync(saved).subarray(0, 5).toString() === '%PDF-', 'the saved file is a PDF');
}

// An error box carries what a program or service answered, which may be long and hold long
// words: at 720 x 560 it stays a few lines high (the rest scrolls inside it) and within the
// window's width, and Translate below stays within reach.
async function errorLayoutTest(wd) {
  await wd.click(await wd.findByXPath("//button[@id='pdf-kind-office']"));
  await wd.click(await wd.findByXPath("//button[@id='pdf-convert']"));
  await until('the error box', async () => (await textOf(wd, "//p[@id='pdf-result']")) === 'Choose a file first.');
  const layout = await wd.execute(`
    const box = document.getElementById('pdf-result');
    box.textContent = 'LibreOffice could not process this file: ' + 'Error: source file could not be loaded. '.repeat(40) +
      'file:///tmp/' + 'x'.repeat(400) + '.docx';
    const screen = document.getElementById('screen');
    const run = document.getElementById('translate-run');
    run.scrollIntoView({ block: 'end' });
    const at = run.getBoundingClientRect();
    return {
      box: box.getBoundingClientRect().height, scrolls: box.scrollHeight > box.clientHeight,
      inner: window.innerHeight, wide: screen.scrollWidth > screen.clientWidth,
      reached: document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2) === run,
    };`);
  check(layout.box < layout.inner / 3 && layout.scrolls, 'a long error stays a few lines high and scrolls inside',
    JSON.stringify(layout));
  check(!layout.wide, 'a long word in an error does not widen the screen', JSON.stringify(layout));
  check(layout.reached, 'Translate is within reach below the error', JSON.stringify(layout));
  await wd.screenshot(join(args.out, 'tools-e2e-error-720x560.png'));
  await wd.click(await wd.findByXPath("//button[@id='pdf-kind-pdf']"));
}

// A PDF is named after its document without the extension, a page's after its server,
// whose name has none ("127.0.0.1", "example.com").
const nameCases = [
  ['page', 'http://127.0.0.1:47811/', '127.0.0.1.pdf'],
  ['page', ' https://www.Example.com/docs/a.html ', 'www.example.com.pdf'],
  ['page', 'https://[::1]:8443/', '_1_.pdf'],
  ['page', 'not a url', 'page.pdf'],
  ['document', 'Report.v2.docx', 'Report.v2.pdf'],
  ['document', 'CON.docx', 'CON_.pdf'],
  ['document', '.docx', 'document.pdf'],
];

async function namesTest(wd) {
  const names = await wd.executeAsync(`const [cases, done] = arguments;
    import('/assets/tools_view.js').then((m) => done(cases.map(([kind, text]) =>
      kind === 'page' ? m.pageNameFor(text) : m.pdfNameFor(text))), (e) => done(String(e)));`, nameCases);
  nameCases.forEach(([, text, expected], i) => {
    check(names[i] === expected, `${JSON.stringify(text)} is saved as ${expected}`, JSON.stringify(names[i]));
  });
}

async function translateTest(wd) {
  await wd.type(await wd.findByXPath("//textarea[@id='translate-text']"), 'Good morning & welcome');
  await wd.click(await wd.findByXPath("//button[@id='translate-run']"));
  const text = await until('the translation', async () => textOf(wd, "//p[@id='translate-result']"));
  check(text === '[en|de] Good morning & welcome', 'the translation is shown', text);
}

async function speedTest(wd) {
  await wd.execute("document.getElementById('tool-speed').scrollIntoView();");
  await wd.click(await wd.findByXPath("//button[@id='speed-run']"));
  const live = await until('download progress', async () => {
    const text = await textOf(wd, "//p[@id='speed-live']");
    return text.startsWith('Download:') ? text : null;
  }, 30000);
  check(/^Download: \d+\.\d Mbit\/s$/.test(live), 'live progress is shown', live);
  await wd.screenshot(join(args.out, 'tools-e2e-speed-running-720x560.png'));
  await until('the figures', () => wd.findByXPath("//div[@id='speed-chart']"), 60000);
  const down = parseFloat(await textOf(wd, "//span[@id='speed-down']"));
  const up = parseFloat(await textOf(wd, "//span[@id='speed-up']"));
  const ping = parseFloat(await textOf(wd, "//dd[@id='speed-ping']"));
  // The figures' accuracy is the speed test's unit test; here they must be the measured ones
  // on screen. A busy machine (sanitizer builds, parallel tests) only lowers the rates.
  check(down > 0 && down < 32 * 1.35, 'the download rate is measured, at most the imposed 32 Mbit/s', String(down));
  check(up > 0 && up < 16 * 1.4, 'the upload rate is measured, at most the imposed 16 Mbit/s', String(up));
  check(ping >= 20 && ping < 200, 'the ping is at least the imposed 20 ms', String(ping));
  check((await textOf(wd, "//dd[@id='speed-server']")).includes('New York'), 'the server is named');
  await wd.execute("document.getElementById('tool-speed').scrollIntoView();");
  await wd.screenshot(join(args.out, 'tools-e2e-speed-720x560.png'));

  await wd.click(await wd.findByXPath("//button[@id='speed-run']"));
  await until('a running test', async () => (await textOf(wd, "//p[@id='speed-live']")).startsWith('Latency'), 30000);
  await wd.click(await wd.findByXPath("//button[@id='speed-cancel']"));
  const cancelled = await until('the cancellation', async () => {
    const text = await textOf(wd, "//p[@id='speed-live']");
    return text === 'The test was cancelled.' ? text : null;
  }, 30000);
  check(Boolean(cancelled), 'a running test is cancelled');
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'kav-tools-e2e-'));
  processes.cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  try {
    const certs = join(home, 'certs');
    mkdirSync(certs);
    makeCertificates(certs);
    const services = await startStandin(certs);
    const backend = new DevBackend(processes, args.backend, { keyFile: args['key-file'] });
    const display = await processes.startXvfb();
    const env = agentEnv(home, display, await backend.url(), {
      KAV_E2E_SPEEDTEST_URL: services, KAV_E2E_TRANSLATE_URL: services, KAV_E2E_ROOTS: join(certs, 'ca.pem'),
    });
    const { driver, wd } = await openWindow(processes, env, args.binary);
    await wd.setRect(720, 560);
    await wd.click(await until('the Tools tab', () => wd.findByXPath("//button[@id='tab-tools']")));
    await until('the Tools screen', () => wd.findByXPath("//section[@id='tool-pdf']"));
    await wd.screenshot(join(args.out, 'tools-e2e-720x560.png'));
    await wd.setRect(1000, 700);
    await wd.screenshot(join(args.out, 'tools-e2e-1000x700.png'));
    await wd.setRect(720, 560);
    await namesTest(wd);
    await pdfTest(wd, join(home, 'Downloads'));
    await errorLayoutTest(wd);
    await deviceNameTest(wd, home, join(home, 'Downloads'));
    await translateTest(wd);
    await speedTest(wd);
    check(readdirSync(join(home, 'Downloads')).length === 2, 'nothing else was written to Downloads');
    await closeWindow(wd, driver);
  } catch (e) {
    checks.failures += 1;
    console.log(`FAIL ${e.stack || e}`);
    processes.dumpOutputs();
  } finally {
    processes.stopAll();
  }
  if (!existsSync(join(args.out, 'tools-e2e-speed-720x560.png'))) checks.failures += 1;
  finish(checks);
}

main();
