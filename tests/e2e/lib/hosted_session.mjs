// Pieces shared by the hosted-session tests: the agent's window in network namespace a,
// headless Chromium on the technician's page in b (see netns.mjs).

import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { findChromium } from './chromium.mjs';
import { onPath, runInsideNamespaces, skip } from './netns.mjs';

// The outer process: skips (77) without root, Chromium or one of tools, then runs the
// script again inside the namespaces with `--chromium PATH` added.
export async function runHosted(scriptPath, what, tools, prefix) {
  if (process.getuid() !== 0) skip(`${what} needs root for its network namespaces`);
  const chromium = findChromium();
  if (!chromium) skip(`${what} needs Chromium (Debian package chromium)`);
  for (const tool of ['ip', 'Xvfb', 'WebKitWebDriver', ...tools]) {
    if (!onPath(tool)) skip(`${what} needs ${tool}`);
  }
  process.argv.push('--chromium', chromium);
  await runInsideNamespaces(scriptPath, prefix, 'pair');
}

// The agent's log file under the test's $HOME, empty while there is none.
export function productLog(home) {
  try { return readFileSync(join(home, '.local', 'state', 'KavVoda', 'logs', 'kav-connect.log'), 'utf8'); } catch { return ''; }
}

// Calls one of the agent's commands from its window, as the pages do; {ok} or {error}.
export async function invokeCommand(wd, command, commandArgs) {
  return wd.executeAsync(`const done = arguments[arguments.length - 1];
    import('./assets/ipc.js').then((m) => m.invoke(${JSON.stringify(command)}, ${JSON.stringify(commandArgs)}))
      .then((r) => done({ ok: r ?? null }), (e) => done({ error: String(e) }));`);
}
