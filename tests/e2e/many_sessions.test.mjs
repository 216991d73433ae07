// Many agent sessions on one store: server processes in the default mode
// share one daemon, and no acknowledged write is ever lost or doubled, also
// when the daemon dies in the middle of the writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';

import { makeSandbox, connectServer, textOf } from './helpers.mjs';
import {
  readEndpoint, daemonBanners, daemonStartFailures, daemonPids, waitForExit, stopDaemons,
} from './daemon.mjs';

// Above the daemon spawn wait (12 s) plus a successor's wait for the store
// (10 s), with room for a slow two-core machine; below each test's budget.
const CALL_TIMEOUT_MS = 45000;
const TEST_TIMEOUT_MS = 100000;
const STORED = /^Stored memory: ([0-9a-f-]{36})$/;

// One data directory for several sessions, in the default mode. The idle
// limit ends a daemon that a failed test leaves behind.
function sharedSandbox() {
  return makeSandbox({ VELK_MODE: undefined, VELK_TELEMETRY: 'off', VELK_DAEMON_IDLE_SEC: '120' });
}

// Starts n server processes at once; none is left running when one fails.
async function startSessions(sandbox, n) {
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
async function tearDown(sandbox, sessions) {
  await Promise.all(sessions.map((s) => s.stop()));
  const killed = await stopDaemons(sandbox.env.VELK_DATA_DIR);
  await sandbox.cleanup();
  assert.deepEqual(killed, [], 'every daemon ends on SIGTERM');
}

function call(session, name, args) {
  return session.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
}

// Runs fn over items with at most `width` calls in flight.
async function inFlight(items, width, fn) {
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
function markWord(n, i) {
  const letters = (k) => String(k).replace(/\d/g, (d) => 'abcdefghij'[d]);
  return `velkmark${letters(n)}x${letters(i)}`;
}

const contentOf = (n, i) => `Session ${n} note ${i} mentions ${markWord(n, i)}`;

// Stores `count` memories from one session, `width` calls at a time. Each
// outcome is { content, id } for an acknowledged write or { content, error }
// for an error result, plus what tag() answered as the call started;
// anything else (a protocol error, a time-out) throws.
async function rememberAll(session, n, count, width, onAck = () => {}, tag = () => ({})) {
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
    outcomes.push({ content, id: stored[1], ...started });
    onAck();
  });
  return outcomes;
}

// Polls until nothing listens at the url's port any more.
async function portClosed(url, timeoutMs) {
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

async function listAll(session) {
  const result = await call(session, 'list_recent', { limit: 5000, output_format: 'json' });
  assert.equal(result.isError, false, textOf(result));
  return JSON.parse(textOf(result)).records;
}

// What the store holds, by content: how many records carry each content.
function contentCounts(records) {
  const counts = new Map();
  for (const r of records) counts.set(r.payload.content, (counts.get(r.payload.content) ?? 0) + 1);
  return counts;
}

test('eight sessions started together share one daemon and all see every memory', { timeout: TEST_TIMEOUT_MS }, async () => {
  const SESSIONS = 8;
  const WRITES = 50;
  const sandbox = await sharedSandbox();
  const dataDir = sandbox.env.VELK_DATA_DIR;
  let sessions = [];
  try {
    sessions = await startSessions(sandbox, SESSIONS);
    // The first calls of all eight processes race for the spawn lock.
    const outcomes = await Promise.all(sessions.map((s, n) => rememberAll(s, n, WRITES, 5)));

    const failures = outcomes.flat().filter((o) => o.error);
    assert.deepEqual(failures, [], 'no write fails while the daemon is healthy');
    const ids = outcomes.flat().map((o) => o.id).sort();
    assert.equal(new Set(ids).size, SESSIONS * WRITES);

    for (const [n, session] of sessions.entries()) {
      const records = await listAll(session);
      assert.deepEqual(records.map((r) => r.event_id).sort(), ids, `session ${n} lists all ${ids.length}`);

      // Full-text recall of a word that another session stored.
      const other = (n + 1) % SESSIONS;
      const recalled = await call(session, 'recall', { query: markWord(other, 7), output_format: 'json' });
      assert.equal(recalled.isError, false, textOf(recalled));
      const recalledIds = JSON.parse(textOf(recalled)).records.map((r) => r.event_id);
      const expected = outcomes[other].find((o) => o.content === contentOf(other, 7)).id;
      assert.ok(recalledIds.includes(expected), `session ${n} recalls session ${other}'s memory`);
    }

    const endpoint = await readEndpoint(dataDir);
    assert.ok(Number.isInteger(endpoint?.pid), 'the endpoint file names the daemon');
    assert.deepEqual(await daemonPids(dataDir), [endpoint.pid], 'exactly one daemon runs');
    assert.equal((await daemonBanners(dataDir)).length, 1, 'exactly one daemon ever started serving');
    assert.deepEqual(await daemonStartFailures(dataDir), [], 'no second daemon was started');
    for (const session of sessions) assert.doesNotMatch(session.stderr(), /falling back to embedded/);
  } finally {
    await tearDown(sandbox, sessions);
  }
});

// SIGKILL cuts calls off wherever they are, so a call already sent may fail
// (it may have run). SIGTERM lets the running call finish and turns every
// other one away unrun, to be sent again to the next daemon: none fails.
// Many calls in flight make the ended daemon slow to let go of the store,
// which its successor must wait for.
for (const [signal, sentCallsMayFail] of [['SIGKILL', true], ['SIGTERM', false]]) {
  test(`a daemon ended by ${signal} in the middle of the writes loses no acknowledged memory and doubles none`,
    { timeout: TEST_TIMEOUT_MS }, async () => {
      const SESSIONS = 12;
      const WRITES = 40;
      const sandbox = await sharedSandbox();
      const dataDir = sandbox.env.VELK_DATA_DIR;
      let sessions = [];
      try {
        sessions = await startSessions(sandbox, SESSIONS);
        // Bring the daemon up first, so the signal can be sent at once from
        // inside the writes, however slow the machine.
        await Promise.all(sessions.map((s) => call(s, 'list_recent', { limit: 1 })));
        const first = await readEndpoint(dataDir);
        assert.ok(Number.isInteger(first?.pid), 'the endpoint file names the daemon');
        let acks = 0;
        let ending = null;
        let signalled = false;  // the signal has been sent
        let gone = false;  // the ended daemon no longer takes connections
        const endDaemon = async () => {
          assert.ok(await portClosed(first.url, 5000), 'the ended daemon stops taking connections');
          gone = true;
          return first.pid;
        };
        const onAck = () => {
          if (++acks !== (SESSIONS * WRITES) / 4) return;
          process.kill(first.pid, signal);
          signalled = true;
          ending = endDaemon();
        };
        const outcomes = (await Promise.all(
          sessions.map((s, n) => rememberAll(s, n, WRITES, 8, onAck, () => ({ afterSignal: signalled, afterEnd: gone }))),
        )).flat();
        const endedPid = await ending;
        assert.ok(endedPid, 'the daemon was ended during the writes');
        assert.ok(await waitForExit(endedPid, 5000), 'the ended daemon is gone');

        // Every call made after the daemon stopped taking connections finds
        // a new daemon and succeeds.
        const acked = outcomes.filter((o) => o.id);
        const failed = outcomes.filter((o) => o.error);
        assert.deepEqual(failed.filter((o) => o.afterEnd), [], 'no call made after the end fails');
        if (!sentCallsMayFail) assert.deepEqual(failed, [], 'no call fails');
        // On a slow machine the port may close only after the last call has
        // started, so coverage is judged from the moment of the signal.
        assert.ok(acked.some((o) => o.afterSignal), 'writes went on after the signal');
        assert.equal(new Set(acked.map((o) => o.id)).size, acked.length, 'every acknowledged id is distinct');

        for (const [n, session] of sessions.entries()) {
          const records = await listAll(session);
          const byId = new Map(records.map((r) => [r.event_id, r]));
          const missing = acked.filter((o) => byId.get(o.id)?.payload.content !== o.content);
          assert.deepEqual(missing, [], `session ${n} finds every acknowledged memory`);
          const doubled = [...contentCounts(records)].filter(([, count]) => count > 1);
          assert.deepEqual(doubled, [], 'no memory is stored twice');
          assert.ok(records.length <= outcomes.length, 'nothing is stored that was not asked for');
        }

        const endpoint = await readEndpoint(dataDir);
        assert.notEqual(endpoint?.pid, endedPid, 'a new daemon took over');
        assert.deepEqual(await daemonPids(dataDir), [endpoint.pid], 'exactly one daemon runs after the end');
        assert.equal((await daemonBanners(dataDir)).length, 2, 'one daemon before the end, one after');
        assert.deepEqual(await daemonStartFailures(dataDir), [], 'no daemon failed to start');
      } finally {
        await tearDown(sandbox, sessions);
      }
    });
}
