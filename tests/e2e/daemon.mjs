// The daemon that server processes of one data directory share, seen from
// outside: its endpoint file, its log, and its processes.
import { readFile, readdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const endpointPath = (dataDir) => `${dataDir}.daemon.json`;
export const daemonLogPath = (dataDir) => join(dirname(dataDir), 'daemon.log');

// The endpoint record, or null while there is none (or it is half written).
export async function readEndpoint(dataDir) {
  try {
    return JSON.parse(await readFile(endpointPath(dataDir), 'utf8'));
  } catch {
    return null;
  }
}

async function daemonLogLines(dataDir) {
  try {
    return (await readFile(daemonLogPath(dataDir), 'utf8')).split('\n');
  } catch {
    return [];
  }
}

// The start banners in daemon.log: one per daemon that began serving.
export async function daemonBanners(dataDir) {
  return (await daemonLogLines(dataDir)).filter((line) => /^\[velk-daemon\] v\S+ serving /.test(line));
}

// The daemons that gave up at start-up, for example on a store that another
// daemon held.
export async function daemonStartFailures(dataDir) {
  return (await daemonLogLines(dataDir)).filter((line) => line.startsWith('[velk-daemon] start-up failed'));
}

async function readProc(pid, name) {
  try {
    return await readFile(`/proc/${pid}/${name}`, 'utf8');
  } catch {
    return null;
  }
}

// True while the process runs; a zombie left for a reaper counts as ended.
export async function processAlive(pid) {
  const stat = await readProc(pid, 'stat');
  if (stat === null) return false;
  const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  return state !== 'Z' && state !== 'X';
}

// Pids of the live daemon processes (`<server> --daemon`) of this data
// directory, found by their command line and VELK_DATA_DIR.
export async function daemonPids(dataDir) {
  const pids = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const cmdline = await readProc(entry, 'cmdline');
    if (cmdline === null || cmdline.split('\0')[1] !== '--daemon') continue;
    const environ = await readProc(entry, 'environ');
    if (environ === null || !environ.split('\0').includes(`VELK_DATA_DIR=${dataDir}`)) continue;
    if (await processAlive(Number(entry))) pids.push(Number(entry));
  }
  return pids;
}

// Polls until the process has ended; false when it still runs at the end.
export async function waitForExit(pid, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (!(await processAlive(pid))) return true;
    await sleep(25);
  }
  return !(await processAlive(pid));
}

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // Already gone.
  }
}

// Ends every daemon of the data directory (normally just the one its
// endpoint file names): SIGTERM, then SIGKILL to one that outlives the grace.
// Only processes found to be daemons of this directory are signalled, so a
// stale pid in the endpoint file never reaches a stranger. Returns the pids
// that needed SIGKILL.
export async function stopDaemons(dataDir, graceMs = 5000) {
  const pids = await daemonPids(dataDir);
  for (const pid of pids) signal(pid, 'SIGTERM');
  const killed = [];
  for (const pid of pids) {
    if (await waitForExit(pid, graceMs)) continue;
    signal(pid, 'SIGKILL');
    killed.push(pid);
    await waitForExit(pid, 1000);
  }
  return killed;
}
