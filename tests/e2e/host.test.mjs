// velk-mcp-server as a real MCP client sees it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import Ajv from 'ajv';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { CALL_TIMEOUT_MS, SERVER, connectServer, makeSandbox, runRaw, startServer, textOf } from './helpers.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

describe('one session in embedded mode', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.close(); });

  const call = (name, args) =>
    server.client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });

  test('handshake names the server and offers tools and resources only', async () => {
    const info = server.client.getServerVersion();
    assert.equal(info.name, 'velk');
    assert.match(info.version, /^\d+(\.\d+)*$/);
    assert.deepEqual(Object.keys(server.client.getServerCapabilities()).sort(), ['resources', 'tools']);
    assert.deepEqual(await server.client.ping(), {});
  });

  test('tool list passes the client validation and every schema compiles', async () => {
    const { tools, nextCursor } = await server.client.listTools();
    assert.equal(nextCursor, undefined);
    const names = tools.map((t) => t.name);
    for (const expected of ['remember', 'recall', 'get_memory', 'forget', 'supersede', 'revoke', 'resume']) {
      assert.ok(names.includes(expected), `missing tool ${expected}`);
    }
    assert.equal(new Set(names).size, names.length, 'tool names repeat');
    const ajv = new Ajv({ strict: false });
    for (const tool of tools) {
      assert.match(tool.name, /^[A-Za-z0-9_.-]+$/);
      assert.ok(tool.description, `${tool.name} has no description`);
      const schema = tool.inputSchema;
      assert.equal(schema.type, 'object');
      assert.equal(typeof schema.properties, 'object', `${tool.name}: properties`);
      assert.ok(Array.isArray(schema.required), `${tool.name}: required`);
      for (const r of schema.required) assert.ok(r in schema.properties, `${tool.name}: ${r} required but absent`);
      ajv.compile(schema);
    }
    const remember = tools.find((t) => t.name === 'remember');
    assert.deepEqual(remember.inputSchema.required, ['content']);
    assert.equal(remember.inputSchema.properties.content.type, 'string');
  });

  test('a stored memory can be fetched as a tool reply and as a resource', async () => {
    const stored = await call('remember', { content: 'the build uses cmake 3.25', tags: ['build'] });
    assert.equal(stored.isError, false, textOf(stored));
    const id = textOf(stored).replace(/^Stored memory: /, '');
    assert.match(id, UUID);

    const fetched = await call('get_memory', { event_id: id });
    assert.equal(fetched.isError, false, textOf(fetched));
    assert.equal(JSON.parse(textOf(fetched)).event_id, id);

    const read = await server.client.readResource({ uri: `memory://${id}` });
    assert.equal(read.contents.length, 1);
    assert.equal(read.contents[0].uri, `memory://${id}`);
    assert.equal(read.contents[0].mimeType, 'application/json');
    assert.equal(JSON.parse(read.contents[0].text).event_id, id);
  });

  test('a bad argument is an error result, not a protocol error', async () => {
    const result = await call('remember', { content: 5 });
    assert.equal(result.isError, true);
    assert.match(textOf(result), /^Error executing tool remember: .*content/);

    const unknown = await call('no_such_tool', {});
    assert.equal(unknown.isError, true);
    assert.equal(textOf(unknown), 'Unknown tool: no_such_tool');
  });

  test('resource templates list the memory resource', async () => {
    const { resourceTemplates } = await server.client.listResourceTemplates();
    const memory = resourceTemplates.find((t) => t.uriTemplate === 'memory://{event_id}');
    assert.ok(memory, JSON.stringify(resourceTemplates));
    assert.equal(memory.mimeType, 'application/json');
    assert.ok(memory.name);
    assert.deepEqual((await server.client.listResources()).resources, []);
  });

  test('reading a memory that does not exist answers the not-found text', async () => {
    const read = await server.client.readResource({ uri: 'memory://no-such-event' });
    assert.equal(read.contents[0].text, 'Memory no-such-event not found.');
  });

  test('a URI that matches no resource is error -32002 with the URI', async () => {
    for (const uri of ['memory://a/b', 'velk://elsewhere']) {
      await assert.rejects(server.client.readResource({ uri }), (err) => {
        assert.ok(err instanceof McpError, String(err));
        assert.equal(err.code, -32002);
        assert.deepEqual(err.data, { uri });
        return true;
      });
    }
  });
});

test('with an API key, a call without it fails inside the tool', async () => {
  const server = await startServer({ VELK_API_KEY: 'k-123' });
  try {
    const refused = await server.client.callTool({ name: 'remember', arguments: { content: 'x' } });
    assert.equal(refused.isError, true);
    assert.equal(
      textOf(refused),
      'Error executing tool remember: Authentication failed: invalid or missing api_key. ' +
        'Set the correct VELK_API_KEY or pass api_key parameter.',
    );
    const allowed = await server.client.callTool({ name: 'remember', arguments: { content: 'x', api_key: 'k-123' } });
    assert.equal(allowed.isError, false, textOf(allowed));
    assert.match(server.stderr(), /\[velk-mcp-server\] API key authentication enabled/);
  } finally {
    await server.close();
  }
});

test('ending the session runs the exit hooks: the call reaches the usage log', async () => {
  const server = await startServer();
  try {
    const stored = await server.client.callTool({ name: 'remember', arguments: { content: 'flushed at exit' } });
    assert.equal(stored.isError, false, textOf(stored));
    await server.stop();
    const log = join(server.sandbox.env.VELK_DATA_DIR, 'mcp_analytics.jsonl');
    const lines = readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.ok(lines.some((l) => l.tool === 'remember'), JSON.stringify(lines));
  } finally {
    await server.close();
  }
});

test('ending an embedded session closes its store: the next session opens from the saved indexes', async () => {
  const server = await startServer();
  try {
    const stored = await server.client.callTool({ name: 'remember', arguments: { content: 'kept across sessions' } });
    assert.equal(stored.isError, false, textOf(stored));
    await server.stop();
    assert.ok(existsSync(join(server.sandbox.env.VELK_DATA_DIR, 'catalog.snapshot')), server.stderr());
    const next = await connectServer(server.sandbox);
    try {
      const found = await next.client.callTool({ name: 'recall', arguments: { query: 'kept across sessions' } });
      assert.match(textOf(found), /kept across sessions/);
    } finally {
      await next.stop();
    }
  } finally {
    await server.close();
  }
});

// A server on raw pipes that stays up until the test ends it: replies by id,
// and the exit status once it is gone.
function spawnRaw(env) {
  const child = spawn(SERVER, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const replies = new Map();
  const waiting = new Map();
  let pending = '';
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c.toString(); });
  child.stdout.on('data', (chunk) => {
    pending += chunk.toString();
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const reply = JSON.parse(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
      replies.set(reply.id, reply);
      waiting.get(reply.id)?.(reply);
    }
  });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return {
    pid: child.pid,
    stderr: () => stderr,
    send: (message) => child.stdin.write(JSON.stringify(message) + '\n'),
    reply: (id) => replies.get(id) ?? new Promise((resolve) => waiting.set(id, resolve)),
    exited,
    kill: (signal) => child.kill(signal),
  };
}

function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${signal} ends the server as end of input does: usage lines written, store released`, async () => {
    const sandbox = await makeSandbox();
    const server = spawnRaw(sandbox.env);
    try {
      server.send({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } });
      server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
      const ids = [];
      for (const id of [1, 2, 3]) {
        server.send({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'remember', arguments: { content: `before ${signal} ${id}` } } });
        const reply = await within(server.reply(id), CALL_TIMEOUT_MS, `call ${id}`);
        const text = reply.result.content[0].text;
        assert.match(text, /^Stored memory: /, text);
        ids.push(text.replace(/^Stored memory: /, ''));
      }
      server.kill(signal);
      const { code } = await within(server.exited, 20000, 'exit');
      assert.equal(code, 0, server.stderr());

      const log = join(sandbox.env.VELK_DATA_DIR, 'mcp_analytics.jsonl');
      const lines = existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
      assert.deepEqual(lines.map((l) => [l.tool, l.session_seq]), [['remember', 1], ['remember', 2], ['remember', 3]]);

      const reopened = await connectServer(sandbox);
      try {
        for (const id of ids) {
          const got = await reopened.client.callTool({ name: 'get_memory', arguments: { event_id: id } }, undefined,
            { timeout: CALL_TIMEOUT_MS });
          assert.equal(got.isError, false, textOf(got));
          assert.equal(JSON.parse(textOf(got)).event_id, id);
        }
      } finally {
        await reopened.stop();
      }
    } finally {
      server.kill('SIGKILL');
      await sandbox.cleanup();
    }
  });
}

describe('raw stdio', () => {
  test('server/discover is refused at once and touches nothing', async () => {
    const sandbox = await makeSandbox();
    try {
      const out = await runRaw([{ jsonrpc: '2.0', id: 'discover', method: 'server/discover', params: {} }], sandbox.env);
      assert.equal(out.code, 0);
      assert.deepEqual(JSON.parse(out.stdout), {
        jsonrpc: '2.0', id: 'discover', error: { code: -32601, message: 'Method not found' },
      });
      assert.equal(existsSync(sandbox.env.VELK_DATA_DIR), false, 'data directory was created');
      assert.equal(existsSync(sandbox.env.HOME), false, 'home directory was touched');
    } finally {
      await sandbox.cleanup();
    }
  });

  test('stdout carries only replies, one JSON message per line, ids echoed', async () => {
    const sandbox = await makeSandbox();
    try {
      const out = await runRaw([
        'this is not json',
        { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } },
        { jsonrpc: '2.0', method: 'notifications/initialized' },
        { jsonrpc: '2.0', id: 'list', method: 'tools/list' },
        { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'remember', arguments: { content: 'raw' } } },
        [{ jsonrpc: '2.0', id: 3, method: 'ping' }],
      ], sandbox.env);
      assert.equal(out.code, 0);
      assert.ok(out.stdout.endsWith('\n'));
      const replies = out.stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
      // Calls run beside the reading thread, so their replies may come later.
      const errors = replies.filter((r) => r.id === null).map((r) => r.error.code);
      assert.deepEqual(errors, [-32700, -32600]);
      const byId = new Map(replies.filter((r) => r.id !== null).map((r) => [r.id, r]));
      assert.deepEqual([...byId.keys()].sort(), [0, 2, 'list'].sort());
      assert.equal(byId.get(0).result.protocolVersion, '2025-06-18');
      assert.ok(byId.get('list').result.tools.length > 0);
      const stored = byId.get(2).result;
      assert.match(stored.content[0].text, /^Stored memory: /, stored.content[0].text);
      assert.match(out.stderr, /^\[velk-mcp-server\] /m);
    } finally {
      await sandbox.cleanup();
    }
  });
});
