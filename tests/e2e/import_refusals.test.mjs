// Import directories that are no export, through the daemon that holds the
// store for every session: each is refused at once, names what is wrong, and
// leaves the daemon serving and free to exit when idle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, constants, openSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { join } from 'node:path';

import { makeSandbox, connectServer, textOf } from './helpers.mjs';
import { daemonPids, stopDaemons, waitForExit } from './daemon.mjs';

const CALL_TIMEOUT_MS = 20000;

async function call(server, name, args) {
  return server.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
}

// Lets a reader stuck opening the FIFO go on, so that cleanup never hangs.
function release(fifo) {
  try {
    closeSync(openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK));
  } catch {
    // no reader waiting
  }
}

test('a FIFO or a broken records.json in an import directory is refused at once', { timeout: 90000 }, async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme', VELK_MODE: 'daemon', VELK_DAEMON_IDLE_SEC: '2' });
  const fifoDir = join(sandbox.root, 'fifo');
  const fifo = join(fifoDir, 'MANIFEST.json');
  const first = await connectServer(sandbox);
  let second;
  try {
    assert.equal((await call(first, 'remember', { content: 'before the import' })).isError, false);
    await mkdir(fifoDir);
    execFileSync('mkfifo', [fifo]);
    const refused = await call(first, 'import_memory', { in_dir: fifoDir });
    assert.equal(refused.isError, true);
    assert.match(textOf(refused), /import refused, nothing was imported: .*MANIFEST\.json is not a regular file/);

    // records.json that is not JSON, under a manifest that vouches for it.
    const brokenDir = join(sandbox.root, 'broken');
    assert.equal((await call(first, 'export', { out_dir: brokenDir })).isError, false);
    await writeFile(join(brokenDir, 'records.json'), 'not json');
    const manifestPath = join(brokenDir, 'MANIFEST.json');
    const manifest = JSON.parse(await readFile(manifestPath, 'utf8'));
    manifest.files['records.json'] = createHash('sha256').update('not json').digest('hex');
    await writeFile(manifestPath, JSON.stringify(manifest));
    const broken = await call(first, 'import_memory', { in_dir: brokenDir });
    assert.equal(broken.isError, true);
    assert.match(textOf(broken), /import refused, nothing was imported: records\.json is not valid JSON of an export: Expecting value: line 1 column 1 \(char 0\)/);

    second = await connectServer(sandbox);
    assert.equal((await call(second, 'remember', { content: 'another session' })).isError, false);
    const listed = await call(second, 'list_recent', { limit: 5 });
    assert.match(textOf(listed), /another session[^]*before the import/);

    // With every session gone, the daemon leaves on its idle watchdog (which
    // looks every 30 seconds).
    const pids = await daemonPids(sandbox.env.VELK_DATA_DIR);
    assert.ok(pids.length > 0);
    await first.stop();
    await second.stop();
    for (const pid of pids) assert.ok(await waitForExit(pid, 45000), `daemon ${pid} did not exit when idle`);
  } finally {
    release(fifo);
    await first.stop();
    if (second) await second.stop();
    await stopDaemons(sandbox.env.VELK_DATA_DIR);
    await sandbox.cleanup();
  }
});
