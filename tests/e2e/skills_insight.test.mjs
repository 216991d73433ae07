// Skills, summaries, skill detection, stats and introspect end to end: the
// official MCP client against the real server, with the store in process and
// through the shared daemon.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { makeSandbox, connectServer, textOf } from './helpers.mjs';
import { stopDaemons } from './daemon.mjs';

// Room for the daemon's spawn on a slow machine.
const CALL_TIMEOUT_MS = 45000;

async function call(server, name, args = {}) {
  return server.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
}

async function ok(server, name, args = {}) {
  const result = await call(server, name, args);
  assert.equal(result.isError, false, `${name} failed: ${textOf(result)}`);
  return textOf(result);
}

// Every tool of the family once, with what each must answer.
async function tour(server) {
  const saved = await ok(server, 'save_skill', {
    name: 'release-notes',
    description: 'Draft release notes from the merged pull requests',
    pattern: 'git log --merges v1..v2',
    language: 'sh',
    examples: ['v1.2 notes', 'v1.3 notes'],
  });
  assert.match(saved, /^Saved skill 'release-notes': [0-9a-f-]{36}$/);
  const skillId = saved.slice(saved.indexOf(': ') + 2);
  assert.equal(await ok(server, 'save_skill', {
    name: 'release-notes',
    description: 'Draft release notes from the merged pull requests',
    pattern: 'git log --merges v1..v2',
    language: 'sh',
    examples: ['v1.2 notes', 'v1.3 notes'],
  }), saved, 'the same skill again gives the same id');
  const clash = await call(server, 'save_skill', { name: 'release-notes', description: 'other' });
  assert.equal(clash.isError, true);
  assert.match(textOf(clash), /^Error executing tool save_skill: Skill 'release-notes' already exists with different content .*Choose a new name/);

  const recalled = await ok(server, 'recall_skill', { query: 'prepare the notes for our next release' });
  assert.match(recalled, /^1\. \[\d\.\d\d\] release-notes\n   Draft release notes from the merged pull requests\n   Pattern \(sh\): git log --merges v1\.\.v2\n   Examples: v1\.2 notes; v1\.3 notes\n   id=/);
  assert.ok(recalled.endsWith(`id=${skillId}`), recalled);
  const json = JSON.parse(await ok(server, 'recall_skill', { query: 'release notes', output_format: 'json' }));
  assert.equal(json.records[0].event_id, skillId);
  assert.equal(json.records[0].payload.skill.name, 'release-notes');
  assert.equal(await ok(server, 'list_skills', { limit: -1 }), 'Skills (0 found):');
  assert.match(await ok(server, 'list_skills'),
    /^Skills \(1 found\):\n {2}1\. \[\d\.\d\d\] release-notes \u2014 Draft release notes from the merged pull requests\n {5}id=/);

  for (let i = 0; i < 3; i += 1) {
    await ok(server, 'remember', { content: `Ran the payments integration tests and fixed the flaky retry test ${i}`, tags: ['ci'] });
  }
  await ok(server, 'remember', { content: 'Lunch with the design team on Friday', tags: ['social'] });
  const candidates = await ok(server, 'detect_skills', { hours: 1 });
  assert.match(candidates, /^Skill Candidates \(1 found\):\n {2}1\. \S+ \(similarity=0\.\d\d, occurrences=3\)\n {5}Seen 3 times/);
  assert.equal(textOf(await call(server, 'detect_skills', { hours: 0, similarity_threshold: 2 })),
    'Error executing tool detect_skills: hours must be 1-8760');

  assert.equal(await ok(server, 'get_summaries'), 'No summaries found.');
  const report = await ok(server, 'summarize', { bucket_hours: 8760, min_records: 3, summarize_after_hours: -1 });
  assert.equal(report, 'Summarization Report:\n  Buckets processed:  1\n  Buckets skipped:    0\n' +
    '  Records summarized: 4\n  Summaries created:  1');
  assert.match(await ok(server, 'summarize', { bucket_hours: 8760, min_records: 3, summarize_after_hours: -1 }),
    /Summaries created: {2}0$/);
  const bad = await call(server, 'summarize', { gc_strategy: 'shred' });
  assert.equal(bad.isError, true);
  assert.match(textOf(bad), /invalid gc_strategy 'shred'/);
  assert.match(await ok(server, 'get_summaries'), /^Summaries \(1 found\):\n {2}- [0-9a-f-]{36} \[summary,ci,social\]: \{"summary": "Summary of 4 memories/);

  const stats = JSON.parse(await ok(server, 'stats'));
  for (const key of ['total_events', 'causal_roots', 'record_count', 'sstable_count', 'partition_count',
    'total_records', 'embedder_model_id', 'vector_index_strategy']) assert.ok(key in stats, key);
  assert.equal(stats.total_events, 6);
  assert.equal(stats.sstable_count, 0);

  const intro = await ok(server, 'introspect');
  assert.ok(intro.startsWith(`Memory Introspection\n${'='.repeat(50)}\nTenant:             acme\n` +
    'Total Records:      6\n'), intro);
  assert.ok(intro.includes('\nSkills:\n  Total:  1\n  Pinned: 0\n\nTop Tags:\n  ci                   4\n'), intro);
  assert.ok(intro.includes('\nCausal Structure:\n  Records with causes: 1\n  Root events:         5\n'), intro);
}

test('skills, summaries, stats and introspect in process', async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme' });
  const server = await connectServer(sandbox);
  try {
    await tour(server);
  } finally {
    await server.stop();
    await sandbox.cleanup();
  }
});

test('skills, summaries, stats and introspect through the daemon', { timeout: 120000 }, async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme', VELK_MODE: 'daemon', VELK_DAEMON_IDLE_SEC: '120' });
  const server = await connectServer(sandbox);
  try {
    await tour(server);
  } finally {
    // The session first: its exit hook reaches the engine and would start a daemon again.
    await server.stop();
    const killed = await stopDaemons(sandbox.env.VELK_DATA_DIR);
    await sandbox.cleanup();
    assert.deepEqual(killed, [], 'the daemon ends on SIGTERM');
  }
});
