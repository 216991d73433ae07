// The session-start hook of scripts/, run as Claude Code runs it: it reaches
// the daemon through its endpoint file and prints the project's resume brief
// as hook JSON, starting the daemon when none runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { SERVER, connectServer, textOf } from './helpers.mjs';
import { daemonPids, readEndpoint } from './daemon.mjs';
import { TEST_TIMEOUT_MS, sharedSandbox, tearDown, call } from './sessions.mjs';

const HOOK = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'scripts', 'session-start-hook.sh');

function runHook(sandbox, projectDir) {
  const env = { ...sandbox.env, VELK_SERVER: SERVER, CLAUDE_PROJECT_DIR: projectDir };
  return new Promise((resolve) => {
    execFile('sh', [HOOK], { env, cwd: projectDir, timeout: 30000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

async function project(sandbox, name, tenant) {
  const dir = join(sandbox.root, name);
  await mkdir(dir, { recursive: true });
  if (tenant) await writeFile(join(dir, '.velk-tenant'), `${tenant}\n`);
  return dir;
}

async function remember(session, content, tags) {
  const result = await call(session, 'remember', { content, tags });
  assert.equal(result.isError, false, textOf(result));
}

test('the hook prints the brief of the project\'s own tenant', { timeout: TEST_TIMEOUT_MS }, async () => {
  const sandbox = await sharedSandbox();
  const sessions = [];
  try {
    const payments = await project(sandbox, 'payments', 'payments');
    const other = await project(sandbox, 'other');
    const inPayments = await connectServer({ ...sandbox, cwd: payments });
    sessions.push(inPayments);
    await remember(inPayments, 'Changes to the payment code need a review by Ana.', ['read-first']);
    await remember(inPayments, 'Lunch is at noon.', []);
    const inOther = await connectServer({ ...sandbox, cwd: other });
    sessions.push(inOther);
    await remember(inOther, 'The other project ships on Fridays.', ['read-first']);

    const run = await runHook(sandbox, payments);
    assert.equal(run.code, 0, run.stderr);
    const output = JSON.parse(run.stdout);
    assert.equal(output.hookSpecificOutput.hookEventName, 'SessionStart');
    const brief = output.hookSpecificOutput.additionalContext;
    assert.match(brief, /tenant: payments, 1 thread/);
    assert.match(brief, /Changes to the payment code need a review by Ana\./);
    assert.doesNotMatch(brief, /Lunch|Fridays/, 'read-first memories only, of this tenant only');

    const elsewhere = JSON.parse((await runHook(sandbox, other)).stdout);
    assert.match(elsewhere.hookSpecificOutput.additionalContext, /tenant: default, 1 thread.*\n[^]*ships on Fridays/);
  } finally {
    await tearDown(sandbox, sessions);
  }
});

test('the hook starts the daemon when none runs, and an empty tenant prints nothing', { timeout: TEST_TIMEOUT_MS }, async () => {
  const sandbox = await sharedSandbox();
  try {
    const dir = await project(sandbox, 'fresh', 'fresh');
    assert.equal(await readEndpoint(sandbox.env.VELK_DATA_DIR), null);

    const empty = await runHook(sandbox, dir);
    assert.deepEqual([empty.code, empty.stdout], [0, ''], empty.stderr);
    assert.equal((await daemonPids(sandbox.env.VELK_DATA_DIR)).length, 1, 'the hook left a daemon running');

    const session = await connectServer({ ...sandbox, cwd: dir });
    await remember(session, 'Next: rotate the staging keys.', ['read-first']);
    await session.stop();
    const run = await runHook(sandbox, dir);
    assert.match(JSON.parse(run.stdout).hookSpecificOutput.additionalContext, /rotate the staging keys/);
  } finally {
    await tearDown(sandbox, []);
  }
});

test('without a daemon to reach the hook says why and lets the session start', { timeout: TEST_TIMEOUT_MS }, async () => {
  const sandbox = await sharedSandbox();
  try {
    sandbox.env.VELK_MODE = 'embedded';
    const run = await runHook(sandbox, await project(sandbox, 'solo'));
    assert.deepEqual([run.code, run.stdout], [0, '']);
    assert.match(run.stderr, /no velk daemon answers/);
  } finally {
    await tearDown(sandbox, []);
  }
});
