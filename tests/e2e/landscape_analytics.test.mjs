// The landscape and analytics tools end to end: the official MCP client
// against the real server and engine, in process and through the daemon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { makeSandbox, connectServer, textOf } from './helpers.mjs';
import { stopDaemons } from './daemon.mjs';

// Room for the daemon's spawn on a slow machine.
const CALL_TIMEOUT_MS = 45000;
const HOSTILE_TAG = '</script><img src=x onerror=alert(1)>';

async function ok(server, name, args = {}) {
  const result = await server.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
  assert.equal(result.isError, false, `${name} failed: ${textOf(result)}`);
  return textOf(result);
}

function readyReply(page, tenant) {
  return `Your memory landscape is ready: ${page}\nOpen it to see your store as a 3D causal field \u2014 ` +
    'writes enter on the left, flow through the VELK spine, and surface on the right as recall. ' +
    `Rendered live from tenant '${tenant}' (counts + tags only, never memory content).`;
}

// The page object embedded in a written page.
async function pageObject(page) {
  const html = await readFile(page, 'utf8');
  const start = html.indexOf('<script>window.__VELK_LANDSCAPE = ');
  assert.ok(start > 0, 'the page object is embedded');
  const json = html.slice(start + '<script>window.__VELK_LANDSCAPE = '.length, html.indexOf(';</script>\n', start));
  return { html, data: JSON.parse(json) };
}

async function fillStore(server) {
  for (let i = 0; i < 3; i += 1) await ok(server, 'remember', { content: `deploy step ${i}`, tags: ['deploy', HOSTILE_TAG] });
  await ok(server, 'remember', { content: 'build cache warmed', tags: ['build'] });
  await ok(server, 'recall', { query: 'deploy step' });
}

// One session fills the store and draws it; a second one, after the first
// has flushed its usage log at exit, sees the first one's tool activity.
async function drawTwice(sandbox) {
  const page = join(sandbox.env.VELK_DATA_DIR, 'landscape.html');
  const first = await connectServer(sandbox);
  try {
    await fillStore(first);
    assert.equal(await ok(first, 'landscape', { open_browser: false }), readyReply(page, 'acme'));
    const { html, data } = await pageObject(page);
    assert.equal(data.sample, false);
    assert.deepEqual(data.headline, { events: 4, tenants: 1 });
    assert.equal(data.stats[0].v, '4');
    assert.deepEqual(data.lobes.slice(1).map((l) => [l.name, l.tag]),
      [[HOSTILE_TAG, '3 events'], ['deploy', '3 events'], ['build', '1 events']]);
    assert.ok(!html.includes(HOSTILE_TAG), 'the tag never stands raw in the page');
  } finally {
    await first.stop();
  }
  const second = await connectServer(sandbox);
  try {
    assert.equal(await ok(second, 'landscape', { open_browser: false, tenant: 'other' }), readyReply(page, 'other'));
    const { data } = await pageObject(page);
    assert.deepEqual(data.headline, { events: 0, tenants: 1 });
    assert.deepEqual(data.activity, [
      { tool: 'remember', count: 4 }, { tool: 'recall', count: 1 }, { tool: 'landscape', count: 1 }]);
  } finally {
    await second.stop();
  }
}

test('landscape draws the real store in process', async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme' });
  try {
    await drawTwice(sandbox);
  } finally {
    await sandbox.cleanup();
  }
});

test('landscape draws the real store through the daemon', { timeout: 120000 }, async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme', VELK_MODE: 'daemon', VELK_DAEMON_IDLE_SEC: '120' });
  try {
    await drawTwice(sandbox);
  } finally {
    const killed = await stopDaemons(sandbox.env.VELK_DATA_DIR);
    await sandbox.cleanup();
    assert.deepEqual(killed, [], 'the daemon ends on SIGTERM');
  }
});

test('landscape opens the page with xdg-open and a percent-encoded file URL', async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme' });
  const bin = join(sandbox.root, 'bin');
  await mkdir(bin);
  const seen = join(sandbox.root, 'opened');
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > ${seen}.tmp\n/usr/bin/mv ${seen}.tmp ${seen}\n`);
  await chmod(join(bin, 'xdg-open'), 0o755);
  sandbox.env.PATH = bin;
  sandbox.env.VELK_DATA_DIR = join(sandbox.root, 'my data #1');
  const server = await connectServer(sandbox);
  try {
    const page = join(sandbox.env.VELK_DATA_DIR, 'landscape.html');
    assert.equal(await ok(server, 'landscape'), readyReply(page, 'acme'));
    let opened = null;
    for (let i = 0; i < 500 && opened === null; i += 1) {
      opened = await readFile(seen, 'utf8').catch(() => null);
      if (opened === null) await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.equal(opened, `file://${page.replaceAll(' ', '%20').replaceAll('#', '%23')}\n`);
  } finally {
    await server.stop();
    await sandbox.cleanup();
  }
});

test('analytics reports this process and never counts itself', async () => {
  const sandbox = await makeSandbox({ VELK_TENANT_ID: 'acme' });
  const server = await connectServer(sandbox);
  try {
    await fillStore(server);
    const report = await ok(server, 'analytics');
    const withoutClock = (text) => text.replace(/^(Duration|Calls\/min): .*$/gm, '');
    assert.equal(withoutClock(await ok(server, 'analytics')), withoutClock(report), 'analytics is not counted');
    const lines = report.split('\n');
    assert.equal(lines[0], 'VELK MCP Usage Analytics');
    assert.match(lines[2], /^Session: {12}[0-9a-f]{8}\.\.\.$/);
    assert.equal(lines[6], 'Total Calls:        5');
    assert.equal(lines[13], '  Hit Rate:         100.0% (1/1 returned results)');
    assert.match(lines[21], /^ {2}Memories Written: 4 \(\d+ tokens invested\)$/);
    assert.match(lines[26], /^ {2}remember {13}4 calls {2}avg=/);
    assert.equal(lines[27], `${' '.repeat(19)}memories_written=4`);
    assert.match(lines[28], /^ {2}recall {15}1 calls {2}avg=/);
    assert.match(lines[29], /^ {19}tokens_served=\d+ {2}total_results=\d+ {2}hits=1$/);
    assert.equal(lines.length, 30);
  } finally {
    await server.stop();
    await sandbox.cleanup();
  }
});
