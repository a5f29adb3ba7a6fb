// Drives `qiv mcp` with the official MCP TypeScript SDK client, against a real
// listener in a throw-away home: every tool is called, and what the tools claim
// is checked on the listener's output and in the home's files.
//
//   QIV_EXE=build/native/qiv node --test tests/mcp-client/
//
// Every process started here is ended by its pid, however the test ends.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const qiv = process.env.QIV_EXE && path.resolve(process.env.QIV_EXE);
assert.ok(qiv && fs.existsSync(qiv), 'QIV_EXE must name the built qiv');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-mcp-sdk-'));
const home = path.join(root, 'yrn');
const work = path.join(root, 'work');
fs.mkdirSync(work, { recursive: true });
fs.mkdirSync(path.join(root, 'user'), { recursive: true });
const env = { ...process.env, YRN_HOME: home, HOME: path.join(root, 'user'), USERPROFILE: path.join(root, 'user') };
delete env.YRN_TRACE;

const children = [];
const transports = [];
after(async () => {
  for (const transport of transports) await transport.close();  // ends the server it started, if still running
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  fs.rmSync(root, { recursive: true, force: true });
});

// Generous: the machine may be busy. A passing run never waits this long.
const LIMIT_MS = 20000;

async function waitFor(what, condition, limitMs = LIMIT_MS) {
  const deadline = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function startListener(id) {
  const child = spawn(qiv, ['poll', id, 'listen', '--poll-interval-ms', '100', '--wake-timeout-secs', '120'], {
    cwd: work,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  const listener = { child, out: '', err: '' };
  child.stdout.on('data', (data) => (listener.out += data));
  child.stderr.on('data', (data) => (listener.err += data));
  return listener;
}

async function connect(args = []) {
  const transport = new StdioClientTransport({ command: qiv, args: ['mcp', ...args], env, cwd: work, stderr: 'pipe' });
  const client = new Client({ name: 'qiv-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  transports.push(transport);
  return { client, transport };
}

const text = (result) => result.content.map((part) => part.text).join('');

test('the SDK client talks to qiv mcp and every tool does what it says', async () => {
  const listener = startListener('alpha');
  const perch = path.join(home, 'qivery', 'alpha');
  await waitFor('the listener to be idle', () => fs.existsSync(path.join(perch, '.idle-ready')));

  const { client } = await connect();
  assert.equal(client.getServerVersion().name, 'qiv');
  assert.ok(client.getServerCapabilities().tools);

  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.deepEqual(names.toSorted(),
                   ['cancel_pulse', 'list_pulses', 'peek', 'schedule_pulse', 'send_message', 'status', 'who']);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.ok(tool.description.length > 0, tool.name);
    assert.equal(tool.annotations.readOnlyHint, ['status', 'peek', 'list_pulses', 'who'].includes(tool.name), tool.name);
  }
  await client.ping();

  // A running listener gets the message over TCP and prints it at once.
  const direct = await client.callTool({
    name: 'send_message',
    arguments: { target: 'alpha', body: 'hello over mcp', from: 'tester' },
  });
  assert.equal(direct.isError, false, text(direct));
  assert.deepEqual(direct.structuredContent, { target: 'alpha', delivery: 'direct', outcome: 'shown' });
  await waitFor('the message event', () =>
    listener.out.includes('<EVENT type="msg" from="tester">hello over mcp</EVENT>'));

  // Nobody listens for beta: the message waits in beta's spool.
  const spooled = await client.callTool({ name: 'send_message', arguments: { target: 'beta', body: 'later' } });
  assert.equal(spooled.isError, false, text(spooled));
  assert.equal(spooled.structuredContent.delivery, 'spooled');
  assert.equal(spooled.structuredContent.outcome, 'no_listener');
  assert.ok(fs.existsSync(path.join(home, 'qivery', 'beta', 'spool.db')));

  // One copy each to several perches (beta named, then every running listener:
  // alpha), with an answer for each; the SDK checks it against the declared output.
  const several = await client.callTool({
    name: 'send_message',
    arguments: { to: ['beta', 'beta'], all: true, body: 'to both', from: 'tester' },
  });
  assert.equal(several.isError, false, text(several));
  assert.deepEqual(several.structuredContent, {
    results: [
      { target: 'beta', delivery: 'spooled', outcome: 'no_listener' },
      { target: 'alpha', delivery: 'direct', outcome: 'shown' },
    ],
  });
  await waitFor('the copy for alpha', () =>
    listener.out.includes('<EVENT type="msg" from="tester">to both</EVENT>'));

  // What waits for beta, as `qiv peek --json` shows it.
  const peeked = await client.callTool({ name: 'peek', arguments: { perch: 'beta' } });
  assert.equal(peeked.isError, false, text(peeked));
  assert.deepEqual(JSON.parse(text(peeked)), peeked.structuredContent.messages);
  assert.deepEqual(peeked.structuredContent.messages.map((m) => m.body), ['later', 'to both']);

  // Of two pulses, the cancelled one (due first) never fires; the other does.
  for (const [seconds, message] of [[4, 'cancelled pulse'], [5, 'mcp pulse']]) {
    const pulse = await client.callTool({ name: 'schedule_pulse', arguments: { perch: 'alpha', in: seconds, message } });
    assert.equal(pulse.isError, false, text(pulse));
    assert.equal(pulse.structuredContent.perch, 'alpha');
  }
  const listed = await client.callTool({ name: 'list_pulses', arguments: { perch: 'alpha' } });
  assert.deepEqual(listed.structuredContent.pulses.map((p) => p.message), ['cancelled pulse', 'mcp pulse']);
  const cancelled = await client.callTool({ name: 'cancel_pulse', arguments: { perch: 'alpha', number: 1 } });
  assert.equal(cancelled.isError, false, text(cancelled));
  assert.equal(cancelled.structuredContent.cancelled.message, 'cancelled pulse');
  const status = await client.callTool({ name: 'status', arguments: { perch: 'alpha' } });
  assert.equal(status.isError, false, text(status));
  assert.deepEqual(JSON.parse(text(status)), status.structuredContent);
  assert.equal(status.structuredContent.perches[0].id, 'alpha');
  assert.equal(status.structuredContent.perches[0].pulses.length, 1);
  await waitFor('the pulse event', () => /<EVENT type="alarm"[^>]*>[^\n]*mcp pulse<\/EVENT>/.test(listener.out));
  assert.ok(!listener.out.includes('cancelled pulse'), listener.out);

  // Failures are results the agent can read, and the server carries on.
  const bad = await client.callTool({ name: 'send_message', arguments: { target: '../x', body: 'x' } });
  assert.equal(bad.isError, true);
  assert.match(text(bad), /invalid perch id/);
  const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} }).then(
    () => null,
    (error) => error
  );
  assert.ok(unknown, 'an unknown tool is a protocol error');
  await client.ping();

  await client.close();

  // Only the listener's own lines on its stdout: three events, nothing else.
  assert.equal(listener.out.trim().split('\n').length, 3, listener.out);
  const stop = spawn(qiv, ['stop', 'alpha'], { cwd: work, env, stdio: 'ignore' });
  children.push(stop);
  await waitFor('the listener to stop', () => listener.child.exitCode !== null);
  assert.equal(listener.child.exitCode, 0, listener.err);
});

test('two SDK clients as lead and worker: the worker waits, the lead sends, the wait returns it', async () => {
  const lead = await connect(['--as', 'lead']);
  const worker = await connect(['--as', 'worker']);
  const { tools } = await worker.client.listTools();
  assert.ok(tools.some((tool) => tool.name === 'wait_for_messages'));

  const waiting = worker.client.callTool({ name: 'wait_for_messages', arguments: { timeout_seconds: 60 } });
  await new Promise((resolve) => setTimeout(resolve, 300));
  const sent = await lead.client.callTool({ name: 'send_message', arguments: { target: 'worker', body: 'your turn' } });
  assert.equal(sent.isError, false, text(sent));
  const arrived = await waiting;
  assert.equal(arrived.isError, false, text(arrived));
  assert.deepEqual(arrived.structuredContent.messages.map((m) => [m.from, m.text]), [['lead', 'your turn']]);

  // Nothing more: a short wait returns empty.
  const empty = await worker.client.callTool({ name: 'wait_for_messages', arguments: { timeout_seconds: 1 } });
  assert.deepEqual(empty.structuredContent.messages, []);
  await lead.client.close();
  await worker.client.close();
});

test('send_message with wait_reply_seconds: the answer comes back in the result, or null at the time-out', async () => {
  const lead = await connect(['--as', 'asker']);
  const worker = await connect(['--as', 'answerer']);

  // The worker's agent: waits for the question and answers it.
  const question = worker.client.callTool({ name: 'wait_for_messages', arguments: { timeout_seconds: 60 } });
  await new Promise((resolve) => setTimeout(resolve, 300));
  const asking = lead.client.callTool({
    name: 'send_message',
    arguments: { target: 'answerer', body: 'ship it?', wait_reply_seconds: 60 },
  });
  const got = await question;
  assert.deepEqual(got.structuredContent.messages.map((m) => [m.from, m.text]), [['asker', 'ship it?']]);
  const answered = await worker.client.callTool({ name: 'send_message', arguments: { target: 'asker', body: 'yes' } });
  assert.equal(answered.isError, false, text(answered));

  const asked = await asking;
  assert.equal(asked.isError, false, text(asked));
  assert.equal(asked.structuredContent.timed_out, false);
  assert.equal(asked.structuredContent.reply.from, 'answerer');
  assert.equal(asked.structuredContent.reply.text, 'yes');
  assert.match(asked.structuredContent.reply.time, /^\d{4}-\d\d-\d\dT/);
  // Watched for, not taken: the asker's inbox still hands it out.
  const inbox = await lead.client.callTool({ name: 'read_messages', arguments: {} });
  assert.deepEqual(inbox.structuredContent.messages.map((m) => [m.from, m.text]), [['answerer', 'yes']]);

  // No answer: null, timed out, not an error.
  const silent = await lead.client.callTool({
    name: 'send_message',
    arguments: { target: 'answerer', body: 'anyone?', wait_reply_seconds: 1 },
  });
  assert.equal(silent.isError, false, text(silent));
  assert.equal(silent.structuredContent.reply, null);
  assert.equal(silent.structuredContent.timed_out, true);

  // A cancelled wait ends, and the session goes on answering.
  const abort = new AbortController();
  const cancelled = lead.client.callTool(
    { name: 'send_message', arguments: { target: 'answerer', body: 'still there?', wait_reply_seconds: 300 } },
    undefined,
    { signal: abort.signal },
  );
  await new Promise((resolve) => setTimeout(resolve, 500));
  abort.abort();
  await assert.rejects(cancelled);
  const after = await lead.client.callTool({ name: 'send_message', arguments: { target: 'answerer', body: 'bye' } });
  assert.equal(after.isError, false, text(after));
  await lead.client.close();
  await worker.client.close();
});
