// Many agent sessions on one store: server processes in the default mode
// share one daemon, and no acknowledged write is ever lost or doubled, also
// when the daemon dies in the middle of the writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { textOf } from './helpers.mjs';
import { readEndpoint, daemonBanners, daemonStartFailures, daemonPids, waitForExit } from './daemon.mjs';
import {
  TEST_TIMEOUT_MS, sharedSandbox, startSessions, tearDown, call, rememberAll, markWord, contentOf,
  portClosed, listAll, contentCounts,
} from './sessions.mjs';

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

// SIGKILL cuts calls off wherever they are: a call whose reply was lost is
// sent again under its request id, and the next daemon answers one that
// already ran with its kept reply. SIGTERM lets the running call finish and
// turns every other one away unrun, to be sent again to the next daemon.
// Either way none fails. Many calls in flight make the ended daemon slow to
// let go of the store, which its successor must wait for.
for (const signal of ['SIGKILL', 'SIGTERM']) {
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
        const endDaemon = async () => {
          assert.ok(await portClosed(first.url, 5000), 'the ended daemon stops taking connections');
          return first.pid;
        };
        const onAck = () => {
          if (++acks !== (SESSIONS * WRITES) / 4) return;
          process.kill(first.pid, signal);
          signalled = true;
          ending = endDaemon();
        };
        const outcomes = (await Promise.all(
          sessions.map((s, n) => rememberAll(s, n, WRITES, 8, onAck, () => ({ afterSignal: signalled }))),
        )).flat();
        const endedPid = await ending;
        assert.ok(endedPid, 'the daemon was ended during the writes');
        assert.ok(await waitForExit(endedPid, 5000), 'the ended daemon is gone');

        const acked = outcomes.filter((o) => o.id);
        const failed = outcomes.filter((o) => o.error);
        assert.deepEqual(failed, [], 'no call fails');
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
