// Starts velk-mcp-server under the official MCP client, each server on a data
// directory and home of its own, and collects what it writes to stderr.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawn } from 'node:child_process';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const SERVER = process.env.VELK_SERVER;
if (!SERVER) throw new Error('VELK_SERVER must name the velk-mcp-server binary');

export const CALL_TIMEOUT_MS = 30000;

// The options of a sanitizer build's runtime (its suppression files), which
// the server would otherwise run without.
function sanitizerOptions() {
  return Object.fromEntries(Object.entries(process.env).filter(([name]) => /^(A|L|UB|T)SAN_OPTIONS$/.test(name)));
}

// A fresh home and data directory; VELK_* settings must be passed explicitly,
// since the client hands the child only a few variables of its own.
export async function makeSandbox(extraEnv = {}) {
  const root = await mkdtemp(join(tmpdir(), 'velk-e2e-'));
  const env = {
    HOME: join(root, 'home'),
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    VELK_DATA_DIR: join(root, 'data'),
    VELK_MODE: 'embedded',
    VELK_TELEMETRY: 'off',
    ...sanitizerOptions(),
    ...extraEnv,
  };
  // A setting given as undefined is left out (VELK_MODE: undefined runs the
  // default mode).
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
  return { root, env, cleanup: () => rm(root, { recursive: true, force: true }) };
}

// Connects a client to a new server process on an existing sandbox, which
// several servers may share; the server runs in sandbox.cwd when it is set.
// stop() ends the session and leaves the sandbox; `stderr()` is everything
// the server logged so far.
export async function connectServer(sandbox) {
  const transport = new StdioClientTransport({
    command: SERVER, args: [], env: sandbox.env, cwd: sandbox.cwd, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk.toString(); });
  const client = new Client({ name: 'velk-e2e', version: '1.0.0' });
  await client.connect(transport);
  let closed = false;
  return {
    client,
    sandbox,
    stderr: () => stderr,
    // Ends the session (end of input), leaving the sandbox for inspection.
    async stop() {
      if (!closed) await client.close();
      closed = true;
    },
  };
}

// Connects a client to a new server process on a sandbox of its own.
// close() ends the session and removes the sandbox.
export async function startServer(extraEnv = {}) {
  const sandbox = await makeSandbox(extraEnv);
  const server = await connectServer(sandbox);
  server.close = async function close() {
    await this.stop();
    await sandbox.cleanup();
  };
  return server;
}

export function textOf(result) {
  return result.content.map((c) => c.text).join('');
}

// Runs the binary on raw lines, without any client library: what it writes to
// stdout, to stderr, and its exit status once its input has ended.
export function runRaw(lines, env, timeoutMs = 15000) {
  return new Promise((resolve, reject) => {
    const child = spawn(SERVER, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('server did not exit')); }, timeoutMs);
    child.stdout.on('data', (c) => { stdout += c.toString(); });
    child.stderr.on('data', (c) => { stderr += c.toString(); });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ stdout, stderr, code, signal });
    });
    child.stdin.end(lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n').join(''));
  });
}
