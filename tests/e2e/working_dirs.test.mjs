// Sessions started in different projects share one daemon, which runs in
// the first one's: the paths a session names are still its own, and a data
// directory given with "~" lies under the home directory, whoever uses it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { access, mkdir } from 'node:fs/promises';
import { join } from 'node:path';

import { connectServer, makeSandbox, textOf } from './helpers.mjs';
import { TEST_TIMEOUT_MS, sharedSandbox, tearDown, call } from './sessions.mjs';

async function ok(session, name, args) {
  const result = await call(session, name, args);
  assert.equal(result.isError, false, textOf(result));
  return textOf(result);
}

const exists = (path) => access(path).then(() => true, () => false);

async function sessionIn(sandbox, project) {
  const cwd = join(sandbox.root, project);
  await mkdir(cwd, { recursive: true });
  return connectServer({ ...sandbox, cwd });
}

test('export and import paths are the calling session\'s, not the daemon\'s', { timeout: TEST_TIMEOUT_MS }, async () => {
  const sandbox = await sharedSandbox();
  const sessions = [];
  try {
    const first = await sessionIn(sandbox, 'proj1');
    sessions.push(first);
    await ok(first, 'remember', { content: 'a note written from proj1' });  // starts the daemon in proj1
    const second = await sessionIn(sandbox, 'proj2');
    sessions.push(second);

    const exported = await ok(second, 'export', { out_dir: 'myexport' });
    assert.ok(exported.startsWith(`Exported 1 live memories across 1 causal lineage(s) to ${join(sandbox.root, 'proj2', 'myexport')} (`), exported);
    assert.ok(await exists(join(sandbox.root, 'proj2', 'myexport', 'MANIFEST.json')));
    assert.equal(await exists(join(sandbox.root, 'proj1', 'myexport')), false);

    assert.match(await ok(second, 'import_memory', { in_dir: 'myexport' }), /^Imported 0 memories \(1 already present/);
    const elsewhere = await call(first, 'import_memory', { in_dir: 'myexport' });
    assert.equal(elsewhere.isError, true, 'proj1 holds no export');
  } finally {
    await tearDown(sandbox, sessions);
  }
});

test('a data directory given as ~/vd keeps every file under the home directory', { timeout: TEST_TIMEOUT_MS }, async () => {
  const sandbox = await makeSandbox({ VELK_MODE: undefined, VELK_DAEMON_IDLE_SEC: '120', VELK_DATA_DIR: '~/vd' });
  const sessions = [];
  const dataDir = join(sandbox.env.HOME, 'vd');
  try {
    const session = await sessionIn(sandbox, 'proj');
    sessions.push(session);
    await ok(session, 'remember', { content: 'a note' });
    const page = join(dataDir, 'landscape.html');
    assert.ok((await ok(session, 'landscape', { open_browser: false })).startsWith(`Your memory landscape is ready: ${page}\n`));
    await session.stop();  // the usage log is written at the latest on exit

    for (const file of ['memory.db', 'mcp_analytics.jsonl', 'landscape.html']) {
      assert.ok(await exists(join(dataDir, file)), `${file} under HOME/vd`);
    }
    assert.equal(await exists(join(sandbox.root, 'proj', '~')), false, 'no directory named "~"');
  } finally {
    await tearDown(sandbox, sessions);
  }
});
