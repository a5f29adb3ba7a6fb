// Two agents that speak only MCP, `qiv mcp --as lead` and `qiv mcp --as worker`,
// spoken to line by line: a wait that a message ends, a pulse that arrives on its
// second, nothing lost across a killed session, and a second session for a perch
// refused. Runs the native qiv, or qiv.exe under Wine:
//
//   QIV_EXE=build/native/qiv node --test tests/mcp-client/inbox_exchange.test.mjs
//   QIV_EXE=build/windows/qiv.exe QIV_LAUNCHER=wine node --test tests/mcp-client/inbox_exchange.test.mjs
//
// Every process started here is ended by its pid, however the test ends.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const qiv = process.env.QIV_EXE && path.resolve(process.env.QIV_EXE);
assert.ok(qiv && fs.existsSync(qiv), 'QIV_EXE must name the built qiv');
const launcher = process.env.QIV_LAUNCHER || '';
const underWine = launcher === 'wine';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-mcp-inbox-'));
// Wine sees the whole file system as drive Z:.
const homeForQiv = underWine ? 'Z:' + path.join(root, 'yrn').replaceAll('/', '\\') : path.join(root, 'yrn');
const env = { ...process.env, YRN_HOME: homeForQiv };
delete env.YRN_TRACE;

const sessions = [];
after(() => {
  for (const session of sessions) session.kill();
  fs.rmSync(root, { recursive: true, force: true });
});

// Generous: the machine may be busy, Wine slower still. A passing run never waits this long.
const LIMIT_MS = underWine ? 60000 : 20000;

/// One `qiv mcp` process and its lines: call() sends a request and resolves with its response.
function startSession(args) {
  const command = launcher || qiv;
  const child = spawn(command, launcher ? [qiv, 'mcp', ...args] : ['mcp', ...args], {
    cwd: root,
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const session = {
    child,
    err: '',
    nextId: 1,
    pending: new Map(),
    exitCode: new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal))),
    exited() {
      return Promise.race([
        session.exitCode,
        new Promise((_, reject) => {
          const error = () => new Error(`qiv mcp ${args.join(' ')} did not end; stderr: ${session.err}`);
          setTimeout(() => reject(error()), LIMIT_MS).unref();
        }),
      ]);
    },
    send(message) {
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
    },
    call(method, params) {
      const id = session.nextId++;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no answer to ${method} within ${LIMIT_MS} ms; stderr: ${session.err}`)), LIMIT_MS);
        session.pending.set(id, (response) => {
          clearTimeout(timer);
          resolve(response);
        });
        session.send({ id, method, params });
      });
    },
    async tool(name, args = {}) {
      const response = await session.call('tools/call', { name, arguments: args });
      assert.ok(response.result, JSON.stringify(response));
      return response.result;
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
  let buffered = '';
  child.stdout.on('data', (data) => {
    buffered += data;
    let newline;
    while ((newline = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      const message = JSON.parse(line);  // stdout carries nothing but protocol lines
      session.pending.get(message.id)?.(message);
      session.pending.delete(message.id);
    }
  });
  child.stderr.on('data', (data) => (session.err += data));
  sessions.push(session);
  return session;
}

async function connect(id) {
  const session = startSession(['--as', id]);
  const init = await session.call('initialize', {
    protocolVersion: '2025-06-18',
    capabilities: {},
    clientInfo: { name: 'inbox-test', version: '1' },
  });
  assert.ok(init.result, JSON.stringify(init));
  session.send({ method: 'notifications/initialized' });
  return session;
}

const messagesOf = (result) => result.structuredContent.messages;

test('two MCP agents: a wait ends with the reply, a pulse arrives on its second, a kill loses nothing', async () => {
  const lead = await connect('lead');
  const worker = await connect('worker');

  // The worker waits; the lead sends (as lead, without saying so); the wait returns it.
  const waiting = worker.tool('wait_for_messages', { timeout_seconds: 60 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  const sent = await lead.tool('send_message', { target: 'worker', body: 'please review #12' });
  assert.equal(sent.isError, false, sent.content[0].text);
  assert.equal(sent.structuredContent.outcome, 'shown', sent.content[0].text);
  const arrived = await waiting;
  assert.deepEqual(
    messagesOf(arrived).map((m) => [m.from, m.kind, m.text]),
    [['lead', 'message', 'please review #12']],
  );

  // A pulse for the worker itself arrives through a wait on its second.
  const due = Math.floor(Date.now() / 1000) + 3;
  const scheduled = await worker.tool('schedule_pulse', { at: due, message: 'stand-up' });
  assert.equal(scheduled.isError, false, scheduled.content[0].text);
  const pulse = await worker.tool('wait_for_messages', { timeout_seconds: 60 });
  const firedAt = Date.now() / 1000;
  assert.deepEqual(messagesOf(pulse).map((m) => [m.kind, m.text]), [['pulse', 'stand-up']]);
  assert.ok(firedAt >= due - 1, `fired ${firedAt - due} s before its second`);
  // A generous margin over a second: the machine is shared, and Wine slower.
  assert.ok(firedAt <= due + (underWine ? 5 : 3), `fired ${firedAt - due} s after its second`);

  // A second session for the worker is refused, as a second listener is.
  const second = startSession(['--as', 'worker']);
  assert.equal(await second.exited(), 1, second.err);
  assert.match(second.err, /DUPLICATE:worker already has an active listener/);

  // A cancelled wait ends without taking anything: what comes next stays for later.
  const cancelled = worker.nextId++;
  worker.send({ id: cancelled, method: 'tools/call', params: { name: 'wait_for_messages', arguments: {} } });
  worker.send({ method: 'notifications/cancelled', params: { requestId: cancelled, reason: 'user stop' } });

  // What arrives while nobody reads waits; a session killed before reading loses nothing.
  await lead.tool('send_message', { target: 'worker', body: 'one' });
  await lead.tool('send_message', { target: 'worker', body: 'two' });
  worker.kill();
  await worker.exited();
  const again = await connect('worker');
  const kept = await again.tool('read_messages');
  // What was answered just before the kill may come again (its answer was not
  // marked yet), but nothing is lost.
  const seenBefore = ['please review #12', 'stand-up'];
  assert.deepEqual(messagesOf(kept).map((m) => m.text).filter((t) => !seenBefore.includes(t)), ['one', 'two']);
  const who = await again.tool('who');
  assert.match(who.content[0].text, /^lead: listening, busy/m);
  assert.match(who.content[0].text, /^worker \(you\): listening/m);

  // End of input ends a session in order. Under Wine the exit code seen from
  // this side is not always the process's own: once a process has asked to
  // end, the Wine server finishes it with SIGKILL if it is slow to go (a busy
  // machine), so there the orderly end is what the session printed last.
  for (const session of [lead, again]) {
    session.child.stdin.end();
    const code = await session.exited();
    if (underWine && code === 'SIGKILL') {
      assert.match(session.err, /TERMINATED:\w+(\x1b\[0m)?\s*$/, session.err);
    } else {
      assert.equal(code, 0, session.err);
    }
  }
});
