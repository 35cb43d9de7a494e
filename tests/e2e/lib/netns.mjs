// Network namespaces for tests with a real browser: the agent's ICE policy refuses loopback
// and veth* interfaces, so peers talk over interfaces renamed kt0 and kt1 whose addresses
// exist only inside namespaces that the test makes. The test script runs itself again
// inside namespace a (so its children are there too) and removes the namespaces afterwards
// in every case; those of a run that died are removed by the next one.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

export const SKIP = 77;
export const ADDRESS_A = '10.77.0.1';
export const ADDRESS_B = '10.77.0.2';

function ip(...argv) {
  execFileSync('ip', argv, { stdio: 'ignore' });
}

export function onPath(name) {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(':').concat(['/usr/sbin', '/sbin'])) {
    if (existsSync(join(dir, name))) return true;
  }
  return false;
}

export function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

// pair: kt0 (ADDRESS_A) in a and kt1 (ADDRESS_B) in b, b's default route via a, which
// forwards nothing. single: only a, with kt0 carrying ADDRESS_A (and its veth peer kt1 without an address).
function create(prefix, kind) {
  for (const name of existsSync('/run/netns') ? readdirSync('/run/netns') : []) {
    if (!name.startsWith(prefix)) continue;
    const pid = name.slice(prefix.length).split('-')[0];
    if (!existsSync(`/proc/${pid}`)) {
      try { ip('netns', 'delete', name); } catch { /* gone meanwhile */ }
    }
  }
  const a = `${prefix}${process.pid}-a`;
  const b = kind === 'pair' ? `${prefix}${process.pid}-b` : null;
  const names = [a, b].filter(Boolean);
  const cleanup = () => {
    for (const name of names) {
      try { ip('netns', 'delete', name); } catch { /* not made */ }
    }
  };
  try {
    for (const name of names) {
      ip('netns', 'add', name);
      ip('-n', name, 'link', 'set', 'lo', 'up');
    }
    if (kind === 'pair') {
      ip('-n', a, 'link', 'add', 'kt0', 'type', 'veth', 'peer', 'name', 'kt1');
      ip('-n', a, 'link', 'set', 'kt1', 'netns', b);
      ip('-n', a, 'addr', 'add', `${ADDRESS_A}/24`, 'dev', 'kt0');
      ip('-n', b, 'addr', 'add', `${ADDRESS_B}/24`, 'dev', 'kt1');
      ip('-n', a, 'link', 'set', 'kt0', 'up');
      ip('-n', b, 'link', 'set', 'kt1', 'up');
      // Browsers gather only on the interface of the default route.
      execFileSync('ip', ['netns', 'exec', a, 'sysctl', '-qw', 'net.ipv4.ip_forward=0'], { stdio: 'ignore' });
      ip('-n', b, 'route', 'add', 'default', 'via', ADDRESS_A, 'dev', 'kt1');
    } else {
      // Both ends of a veth pair (dummy interfaces may not be available).
      ip('-n', a, 'link', 'add', 'kt0', 'type', 'veth', 'peer', 'name', 'kt1');
      ip('-n', a, 'addr', 'add', `${ADDRESS_A}/24`, 'dev', 'kt0');
      ip('-n', a, 'link', 'set', 'kt0', 'up');
      ip('-n', a, 'link', 'set', 'kt1', 'up');
      ip('-n', a, 'route', 'add', 'default', 'dev', 'kt0');
    }
  } catch (e) {
    cleanup();
    throw new Error(`network set-up failed: ${e.message}`);
  }
  return { a, b, cleanup };
}

// In the outer process: makes the namespaces, runs this script again in a with
// `--inner 1 --netns-b B` added, removes the namespaces and exits with the inner's code.
export async function runInsideNamespaces(scriptPath, prefix, kind) {
  let made;
  try {
    made = create(prefix, kind);
  } catch (e) {
    console.log(`FAIL ${e.message}`);
    process.exit(1);
  }
  const extra = ['--inner', '1', '--netns-b', made.b ?? made.a];
  const child = spawn('ip', ['netns', 'exec', made.a, process.execPath, scriptPath, ...process.argv.slice(2), ...extra],
    { stdio: 'inherit' });
  const stop = () => { try { child.kill('SIGTERM'); } catch { /* gone */ } };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(c ?? (signal ? 1 : 0))));
  made.cleanup();
  process.exit(code);
}
