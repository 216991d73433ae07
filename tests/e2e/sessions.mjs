// Several agent sessions on one store in the default mode, driven through
// the official MCP client: their start, their writes and what the store
// holds afterwards.
import assert from 'node:assert/strict';
import { connect } from 'node:net';

import { makeSandbox, connectServer, textOf } from './helpers.mjs';
import { stopDaemons } from './daemon.mjs';

// Above the daemon spawn wait (12 s) plus a successor's wait for the store
// (10 s), with room for a slow two-core machine; below each test's budget.
const CALL_TIMEOUT_MS = 45000;
export const TEST_TIMEOUT_MS = 100000;
const STORED = /^Stored memory: ([0-9a-f-]{36})$/;

// One data directory for several sessions, in the default mode. The idle
// limit ends a daemon that a failed test leaves behind.
export function sharedSandbox() {
  return makeSandbox({ VELK_MODE: undefined, VELK_TELEMETRY: 'off', VELK_DAEMON_IDLE_SEC: '120' });
}

// Starts n server processes at once; none is left running when one fails.
export async function startSessions(sandbox, n) {
  const started = await Promise.allSettled(Array.from({ length: n }, () => connectServer(sandbox)));
  const sessions = started.filter((s) => s.status === 'fulfilled').map((s) => s.value);
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) {
    await Promise.all(sessions.map((s) => s.stop()));
    throw failed.reason;
  }
  return sessions;
}

// Ends the sessions before the daemon, since a session's exit hook reaches
// the engine and would start a daemon again.
export async function tearDown(sandbox, sessions) {
  await Promise.all(sessions.map((s) => s.stop()));
  const killed = await stopDaemons(sandbox.env.VELK_DATA_DIR);
  await sandbox.cleanup();
  assert.deepEqual(killed, [], 'every daemon ends on SIGTERM');
}

export function call(session, name, args) {
  return session.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
}

// Runs fn over items with at most `width` calls in flight.
export async function inFlight(items, width, fn) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      await fn(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
}

// A word of letters only, unique per (session, write), so that a recall for
// it can match nothing else.
export function markWord(n, i) {
  const letters = (k) => String(k).replace(/\d/g, (d) => 'abcdefghij'[d]);
  return `velkmark${letters(n)}x${letters(i)}`;
}

export const contentOf = (n, i) => `Session ${n} note ${i} mentions ${markWord(n, i)}`;

// Stores `count` memories from one session, `width` calls at a time. Each
// outcome is { content, id } for an acknowledged write or { content, error }
// for an error result, plus what tag() answered as the call started;
// onAck gets each acknowledged outcome; anything else (a protocol error, a
// time-out) throws.
export async function rememberAll(session, n, count, width, onAck = () => {}, tag = () => ({})) {
  const outcomes = [];
  await inFlight([...Array(count).keys()], width, async (i) => {
    const content = contentOf(n, i);
    const started = tag();
    const result = await call(session, 'remember', { content });
    const text = textOf(result);
    if (result.isError) {
      outcomes.push({ content, error: text, ...started });
      return;
    }
    const stored = STORED.exec(text);
    assert.ok(stored, `unexpected remember reply: ${text}`);
    const outcome = { content, id: stored[1], ...started };
    outcomes.push(outcome);
    onAck(outcome);
  });
  return outcomes;
}

// Polls until nothing listens at the url's port any more.
export async function portClosed(url, timeoutMs) {
  const { hostname, port } = new URL(url);
  const refused = () => new Promise((resolve) => {
    const socket = connect({ host: hostname, port: Number(port) });
    socket.once('connect', () => { socket.destroy(); resolve(false); });
    socket.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await refused()) return true;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return false;
}

export async function listAll(session) {
  const result = await call(session, 'list_recent', { limit: 5000, output_format: 'json' });
  assert.equal(result.isError, false, textOf(result));
  return JSON.parse(textOf(result)).records;
}

// What the store holds, by content: how many records carry each content.
export function contentCounts(records) {
  const counts = new Map();
  for (const r of records) counts.set(r.payload.content, (counts.get(r.payload.content) ?? 0) + 1);
  return counts;
}
