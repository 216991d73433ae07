// One trip through the twelve lineage and maintenance tools with the official
// MCP client: trace, chain check, cycles, export and import, rebuildability,
// reembed, snapshots, rollback and gc; embedded and through the daemon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';

import { makeSandbox, connectServer, textOf } from './helpers.mjs';
import { stopDaemons } from './daemon.mjs';

const CALL_TIMEOUT_MS = 45000;

async function ok(server, name, args = {}) {
  const result = await server.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
  assert.equal(result.isError, false, `${name} failed: ${textOf(result)}`);
  return textOf(result);
}

async function refused(server, name, args) {
  const result = await server.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
  assert.equal(result.isError, true, `${name} should fail: ${textOf(result)}`);
  return textOf(result);
}

async function remember(server, content, args = {}) {
  const reply = await ok(server, 'remember', { content, output_format: 'json', ...args });
  return JSON.parse(reply).event_id;
}

async function recallIds(server, query) {
  const reply = await ok(server, 'recall', { query, output_format: 'json' });
  return JSON.parse(reply).records.map((r) => r.event_id);
}

async function trip(server, root) {
  const cause = await remember(server, 'The release train leaves on Fridays', { tags: ['release'] });
  const effect = await remember(server, 'Cut the branch on Thursday evening', { tags: ['release', 'plan'], caused_by: [cause] });

  assert.equal(await ok(server, 'trace_cause', { event_id: effect }),
    `Causal chain (backward, max_depth=5):\n[0] ${effect} [release,plan]: {"content": "Cut the branch on Thursday evening"}\n` +
    `  [1] ${cause} [release]: {"content": "The release train leaves on Fridays"}`);
  assert.equal(await ok(server, 'trace_cause', { event_id: cause, direction: 'forward', max_depth: 1 }),
    `Causal chain (forward, max_depth=1):\n[0] ${cause} [release]: {"content": "The release train leaves on Fridays"}\n` +
    `  [1] ${effect} [release,plan]: {"content": "Cut the branch on Thursday evening"}`);

  assert.equal(await ok(server, 'recall_consistency_check'),
    'Chain Consistency Check (INTACT):\n  Tenant:           acme\n  Feature enabled:  True\n' +
    '  Records checked:  2\n  Partial scan:     False');

  const cycle = await ok(server, 'load_cycle', { root_event_id: cause });
  assert.match(cycle, new RegExp(`^Cycle Archive: ${cause}\\n  Tenant:            acme\\n  Records:           2\\n`));
  assert.match(cycle, new RegExp(`\\n  \\d+  ${effect.slice(0, 8)}  \\[\\w+\\]  \\S+  release,plan$`));
  assert.equal(await ok(server, 'replay_cycle', { root_event_id: cause }),
    'Cycle Replay (INTACT):\n  Tenant:           acme\n  Total records:    2\n  DAG intact:       True\n' +
    '  Causal order:     valid\n  Chain intact:     true\n  Missing parents:  0\n  Orphan records:   0');

  const exportDir = join(root, 'export');
  const exported = await ok(server, 'export', { out_dir: exportDir });
  assert.equal(exported, `Exported 2 live memories across 1 causal lineage(s) to ${exportDir} (3 files; chain_intact=True). ` +
    'Read lineage/*.md to walk each tree with caused_by inline; MANIFEST.json carries the tamper-evident chain head.');
  assert.deepEqual(await readdir(join(exportDir, 'lineage')), [`${cause}.md`]);
  const manifest = JSON.parse(await readFile(join(exportDir, 'MANIFEST.json'), 'utf8'));
  assert.equal(manifest.record_count, 2);
  assert.match(await refused(server, 'export', { out_dir: exportDir, format: 'pdf' }), /format must be 'markdown', 'json' or 'both'/);

  assert.equal(await ok(server, 'import_memory', { in_dir: exportDir }),
    'Imported 0 memories (2 already present, skipped; 0 re-embedded) into tenant(s): (none). Original event_ids, ' +
    'timestamps, and causal + chain links preserved; tamper-evident chain: INTACT. Safe to re-run (idempotent by event_id).');

  assert.match(await ok(server, 'verify_rebuildable'),
    /^Rebuildable \u2713 \u2014 2 live memories in 1 causal lineage\(s\); tamper-evident chain: INTACT\. /);
  assert.equal(await ok(server, 'reembed'),
    'Backfilled 0 of 2 memories (2 already embedded, 0 had no embeddable text, 0 errors). Semantic recall now covers ' +
    'your full history. Chain integrity preserved; safe to re-run.');

  const created = await ok(server, 'snapshot', { name: 'before the experiment', description: 'clean state' });
  const snapshotId = created.match(/^Snapshot created: (snap-[0-9a-f-]{36}) \(name=before the experiment\)$/)[1];
  const listed = await ok(server, 'list_snapshots_tool');
  assert.match(listed, new RegExp(`^Snapshots \\(1 found\\):\\n  - ${snapshotId} name=before the experiment ts=\\d+ records=2\\n    clean state$`));
  const later = await remember(server, 'Experiment: ship on Wednesdays instead', { importance: 0.1 });
  assert.ok((await recallIds(server, 'Wednesdays ship experiment')).includes(later));
  assert.equal(await ok(server, 'rollback', { snapshot_id: snapshotId }), `Rolled back 1 records to snapshot ${snapshotId}`);
  assert.ok(!(await recallIds(server, 'Wednesdays ship experiment')).includes(later));
  assert.match(await refused(server, 'rollback', { snapshot_id: 'snap-0000' }), /no snapshot with id 'snap-0000'/);

  await remember(server, 'A passing thought about lunch', { importance: 0.1 });
  const gcReport = (mode) => `GC Sweep (${mode}):\n  Scanned:                3\n  Deleted:                1\n` +
    '  Protected (causal):     0\n  Protected (importance): 0';
  assert.equal(await ok(server, 'gc', { dry_run: null }), gcReport('DRY RUN'));
  assert.equal(await ok(server, 'gc', { dry_run: false }), gcReport('EXECUTED'));
  assert.ok(!(await recallIds(server, 'lunch thought')).length);
  assert.match(await ok(server, 'recall_consistency_check'), /^Chain Consistency Check \(INTACT\):\n[^]*Records checked:  4\n/);
}

test('all twelve tools, embedded', async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme' });
  const server = await connectServer(sandbox);
  try {
    await trip(server, sandbox.root);
  } finally {
    await server.stop();
    await sandbox.cleanup();
  }
});

test('all twelve tools, through the daemon', { timeout: 120000 }, async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme', VELK_MODE: 'daemon', VELK_DAEMON_IDLE_SEC: '120' });
  const server = await connectServer(sandbox);
  try {
    await trip(server, sandbox.root);
  } finally {
    await server.stop();
    await stopDaemons(sandbox.env.VELK_DATA_DIR);
    await sandbox.cleanup();
  }
});
