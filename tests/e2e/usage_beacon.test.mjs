// The usage beacon and the capabilities brief end to end: a real server
// process, the official MCP client, and a telemetry endpoint on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { readdir, stat } from 'node:fs/promises';
import { join } from 'node:path';

import { connectServer, startServer, textOf, CALL_TIMEOUT_MS } from './helpers.mjs';

// An endpoint on 127.0.0.1 that keeps every event it is sent and answers
// with `status`.
async function startEndpoint(status = 204) {
  const events = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      events.push({ path: req.url, agent: req.headers['user-agent'], type: req.headers['content-type'], body });
      res.writeHead(status).end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/_functions/events`;
  return { url, events, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return true;
}

async function brief(server) {
  const result = await server.client.callTool({ name: 'capabilities', arguments: {} }, undefined,
    { timeout: CALL_TIMEOUT_MS });
  assert.equal(result.isError, false, textOf(result));
  return textOf(result).split('\n');
}

test('with an endpoint the server sends its activation and, at exit, a heartbeat with the store depth', async () => {
  const endpoint = await startEndpoint();
  const server = await startServer({ VELK_TELEMETRY: undefined, VELK_TELEMETRY_URL: endpoint.url });
  try {
    const lines = await brief(server);
    assert.equal(lines.length, 22);
    assert.equal(lines[12], '\u2022 Telemetry is ON by default \u2014 anonymous, counts-only usage beacon;');
    await server.client.callTool({ name: 'remember', arguments: { content: 'the build uses cmake' } });
    assert.ok(await waitFor(() => endpoint.events.length >= 1), 'no activation');
    await server.stop();
    assert.ok(await waitFor(() => endpoint.events.length >= 2), 'no heartbeat at exit');

    const [activation, heartbeat] = endpoint.events;
    const first = JSON.parse(activation.body);
    assert.equal(first.event, 'activation');
    assert.deepEqual(Object.keys(first), ['install_id', 'event', 'ts', 'version', 'runtime', 'os', 'py']);
    assert.equal(activation.path, '/_functions/events');
    assert.match(activation.agent, /^velk-mcp-server\//);
    assert.equal(activation.type, 'application/json');

    const beat = JSON.parse(heartbeat.body);
    assert.equal(beat.event, 'heartbeat');
    assert.equal(beat.calls, 2);
    assert.equal(beat.memories_written, 1);
    assert.equal(beat.total_events, 1);
    assert.equal(beat.engaged, 0);
    assert.ok(!heartbeat.body.includes('cmake'), 'memory content must never be sent');

    const state = join(server.sandbox.env.HOME, '.velk');
    for (const name of ['.beacon_activated', '.beacon_heartbeat']) {
      assert.equal((await stat(join(state, name))).mode & 0o777, 0o600, name);
    }
  } finally {
    await server.close();
    await endpoint.close();
  }
});

test('opted out or without an endpoint the brief says so and nothing is sent or written', async () => {
  const endpoint = await startEndpoint();
  const cases = [
    [{ VELK_TELEMETRY: 'OFF', VELK_TELEMETRY_URL: endpoint.url },
      '\u2022 Telemetry is OFF \u2014 turned off by VELK_TELEMETRY; this process'],
    [{ VELK_TELEMETRY: undefined }, '\u2022 Telemetry is OFF \u2014 no endpoint configured, so this process'],
  ];
  try {
    for (const [env, line13] of cases) {
      const server = await startServer(env);
      try {
        const lines = await brief(server);
        assert.equal(lines.length, 22);
        assert.equal(lines[12], line13);
        assert.equal(lines[21], 'Usage: events 0  \u00b7  lineages 0');
        await server.stop();
        const home = await readdir(server.sandbox.env.HOME).catch(() => []);
        assert.ok(!home.includes('.velk') || !(await readdir(join(server.sandbox.env.HOME, '.velk')))
          .some((n) => n.startsWith('.beacon')), 'no beacon marker');
      } finally {
        await server.close();
      }
    }
    assert.equal(endpoint.events.length, 0);
  } finally {
    await endpoint.close();
  }
});

test('after a failed send neither this process nor the next one tries again', async () => {
  const endpoint = await startEndpoint(503);
  const first = await startServer({ VELK_TELEMETRY: undefined, VELK_TELEMETRY_URL: endpoint.url });
  try {
    await brief(first);  // loading the tools sends the activation
    assert.ok(await waitFor(() => endpoint.events.length >= 1), 'no activation');
    const backoff = join(first.sandbox.env.HOME, '.velk', '.beacon_backoff');
    assert.ok(await waitFor(() => existsSync(backoff)), 'the failure was not recorded');
    assert.equal((await stat(backoff)).mode & 0o777, 0o600);
    await first.stop();  // its heartbeat at exit is held back

    const second = await connectServer(first.sandbox);
    await brief(second);
    await second.stop();
    // Each process waits for its sends at exit, so any that was made has
    // reached the endpoint by now.
    assert.deepEqual(endpoint.events.map((e) => JSON.parse(e.body).event), ['activation']);
  } finally {
    await first.close();
    await endpoint.close();
  }
});
