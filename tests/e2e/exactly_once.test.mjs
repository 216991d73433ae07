// Exactly-once calls across daemon crashes: eight sessions write 500
// memories each while the daemon is killed with SIGKILL three times. A call
// whose reply was lost is sent again under its request id, and the next
// daemon answers one that already ran with the reply it kept: no call
// fails, no acknowledged memory is lost, and none is stored twice. A call
// makes one new rendezvous and one resend, so each kill waits until the
// calls that met the one before it have settled.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  readEndpoint, daemonBanners, daemonStartFailures, daemonPids, processAlive, waitForExit,
} from './daemon.mjs';
import {
  TEST_TIMEOUT_MS, sharedSandbox, startSessions, tearDown, call, rememberAll, listAll, contentCounts,
} from './sessions.mjs';

const SESSIONS = 8;
const WRITES = 500;
const KILLS = 3;

test('eight sessions x 500 writes through three SIGKILLs of the daemon: none fails, is lost or doubled',
  { timeout: TEST_TIMEOUT_MS }, async () => {
    const sandbox = await sharedSandbox();
    const dataDir = sandbox.env.VELK_DATA_DIR;
    let sessions = [];
    try {
      sessions = await startSessions(sandbox, SESSIONS);
      await Promise.all(sessions.map((s) => call(s, 'list_recent', { limit: 1 })));

      // A call belongs to the era in which it started; an era ends at the
      // first acknowledgement after a kill, when the next daemon serves.
      // Every quarter of the writes, once the calls of earlier eras have all
      // settled, the daemon that serves now is killed.
      const SPACING = (SESSIONS * WRITES) / (KILLS + 1);
      const killed = [];
      const unsettled = [0];  // calls started in each era and not yet acknowledged
      let era = 0;
      let killing = false;  // a kill is under way
      let killedAt = 0;  // acknowledgements when the last kill landed
      let acks = 0;
      const killServing = async () => {
        const endpoint = await readEndpoint(dataDir);
        assert.ok(Number.isInteger(endpoint?.pid), 'the endpoint file names the serving daemon');
        assert.ok(!killed.includes(endpoint.pid), 'a new daemon serves after each kill');
        assert.ok(await processAlive(endpoint.pid), 'the serving daemon runs');
        process.kill(endpoint.pid, 'SIGKILL');
        killed.push(endpoint.pid);
        killedAt = acks;
        killing = false;
      };
      const kills = [];
      const startCall = () => {
        unsettled[era] += 1;
        return { era };
      };
      const onAck = (outcome) => {
        acks += 1;
        unsettled[outcome.era] -= 1;
        if (unsettled.length === killed.length) {
          era += 1;
          unsettled.push(0);
        }
        const earlierSettled = unsettled.slice(0, era).every((n) => n === 0);
        if (!killing && killed.length < KILLS && killed.length === era && earlierSettled &&
            acks - killedAt >= SPACING) {
          killing = true;
          kills.push(killServing());
        }
      };
      const outcomes = (await Promise.all(
        sessions.map((s, n) => rememberAll(s, n, WRITES, 4, onAck, startCall)),
      )).flat();
      await Promise.all(kills);
      assert.equal(killed.length, KILLS, 'the daemon was killed three times during the writes');
      for (const pid of killed) assert.ok(await waitForExit(pid, 5000), `killed daemon ${pid} is gone`);

      assert.deepEqual(outcomes.filter((o) => o.error), [], 'no call fails');
      const acked = outcomes.filter((o) => o.id);
      assert.equal(acked.length, SESSIONS * WRITES);
      assert.equal(new Set(acked.map((o) => o.id)).size, acked.length, 'every acknowledged id is distinct');

      const records = await listAll(sessions[0]);
      const byId = new Map(records.map((r) => [r.event_id, r]));
      const lost = acked.filter((o) => byId.get(o.id)?.payload.content !== o.content);
      assert.deepEqual(lost, [], 'every acknowledged memory is stored under its id');
      const doubled = [...contentCounts(records)].filter(([, count]) => count > 1);
      assert.deepEqual(doubled, [], 'no memory is stored twice');
      assert.equal(records.length, SESSIONS * WRITES, 'nothing else is stored');

      const endpoint = await readEndpoint(dataDir);
      assert.deepEqual(await daemonPids(dataDir), [endpoint.pid], 'exactly one daemon runs at the end');
      assert.equal((await daemonBanners(dataDir)).length, KILLS + 1, 'one daemon per kill, and the first');
      assert.deepEqual(await daemonStartFailures(dataDir), [], 'no second daemon was ever started');
    } finally {
      await tearDown(sandbox, sessions);
    }
  });
