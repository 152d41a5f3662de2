// The test's own processes (velmora-host serve and simulate): started with their stderr kept,
// waited for by what they print, and stopped with SIGINT as a user's Ctrl-C; anything still
// running when node leaves is killed, so a failed test leaves no process behind.
import { spawn } from 'node:child_process';

const running = new Set();
const killAll = () => { for (const p of running) p.child.kill('SIGKILL'); };
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => { killAll(); process.exit(128 + ({ SIGINT: 2, SIGTERM: 15, SIGHUP: 1 })[signal]); });
}

export function start(command, args, { env = {}, name = args[0] } = {}) {
  // The tester's own VELMORA_* variables never reach the program under test: only those given.
  const inherited = Object.fromEntries(
    Object.entries(process.env).filter(([key]) => !key.startsWith('VELMORA_')));
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'], env: { ...inherited, ...env } });
  const p = { child, name, stderr: '', exited: null };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { p.stderr += chunk; });
  p.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => { p.exited = { code, signal }; running.delete(p); resolve(p.exited); });
  });
  running.add(p);
  return p;
}

// Waits until the process has printed a line matching `pattern` on stderr; the match.
export async function waitForLine(p, pattern, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const m = pattern.exec(p.stderr);
    if (m) return m;
    if (p.exited) throw new Error(`${p.name} ended (${JSON.stringify(p.exited)}) before printing ${pattern}:\n${p.stderr}`);
    if (Date.now() > deadline) throw new Error(`${p.name} did not print ${pattern} in ${ms} ms:\n${p.stderr}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Ctrl-C, then SIGKILL if it has not ended within `ms`; how it ended.
export async function stop(p, ms = 5000) {
  if (p.exited) return p.exited;
  p.child.kill('SIGINT');
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, ms, 'late'); });
  const how = await Promise.race([p.done, late]);
  clearTimeout(timer);
  if (how !== 'late') return how;
  p.child.kill('SIGKILL');
  await p.done;
  return { code: null, signal: 'SIGKILL', late: true };
}

// The Modbus writes (functions 5, 6, 15, 16) a simulator received, from its --frames lines:
// "unit rx 03 06 0D B6 00 00 ..".
export function writesIn(stderr) {
  const writes = [];
  for (const m of stderr.matchAll(/^unit rx ((?:[0-9A-F]{2} ?)+)$/gm)) {
    const b = m[1].trim().split(' ').map((x) => parseInt(x, 16));
    const [fn, address] = [b[1], (b[2] << 8) | b[3]];
    if (fn === 5) writes.push({ fn, address, values: [b[4] === 0xff ? 1 : 0] });
    if (fn === 6) writes.push({ fn, address, values: [(b[4] << 8) | b[5]] });
    if (fn === 15 || fn === 16) {
      const count = (b[4] << 8) | b[5];
      const values = [];
      for (let i = 0; i < count; ++i) {
        values.push(fn === 16 ? (b[7 + 2 * i] << 8) | b[8 + 2 * i] : (b[7 + (i >> 3)] >> (i & 7)) & 1);
      }
      writes.push({ fn, address, values });
    }
  }
  return writes;
}
