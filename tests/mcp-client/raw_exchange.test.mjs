// `qiv mcp` spoken to line by line, without an SDK: the bytes on stdout, garbage
// and batches, a tool call that touches the home, and the end at end of input.
// Runs the native qiv, or qiv.exe under Wine:
//
//   QIV_EXE=build/native/qiv node --test tests/mcp-client/raw_exchange.test.mjs
//   QIV_EXE=build/windows/qiv.exe QIV_LAUNCHER=wine node --test tests/mcp-client/raw_exchange.test.mjs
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

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-mcp-raw-'));
after(() => fs.rmSync(root, { recursive: true, force: true }));
// Wine sees the whole file system as drive Z:.
const homeForQiv = underWine ? 'Z:' + path.join(root, 'yrn').replaceAll('/', '\\') : path.join(root, 'yrn');
const env = { ...process.env, YRN_HOME: homeForQiv };
delete env.YRN_TRACE;

// Sends `input`, waits for the end of the process (at most `limitMs`), returns
// its exit code and output.
function exchange(input, limitMs = 120000) {
  const command = launcher ? launcher : qiv;
  const args = launcher ? [qiv, 'mcp'] : ['mcp'];
  const child = spawn(command, args, { cwd: root, env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = Buffer.alloc(0);
  let err = '';
  child.stdout.on('data', (data) => (out = Buffer.concat([out, data])));
  child.stderr.on('data', (data) => (err += data));
  const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
  return new Promise((resolve) => {
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, out: out.toString('utf8'), err });
    });
    child.stdin.end(input);
  });
}

test('a line exchange: garbage, batches and notifications leave the server running', async () => {
  const lines = [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},' +
      '"clientInfo":{"name":"raw","version":"1"}}}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    'this is not json',
    'neither \x1a is this', // a Ctrl-Z byte: a text-mode reader would stop here
    '[{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":3,"method":"nope"}]',
    '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"schedule_pulse","arguments":{}}}',
    '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"send_message",' +
      '"arguments":{"target":"bob","body":"h\\u00e9llo\\r\\nthere","from":"raw"}}}',
    '{"jsonrpc":"2.0","id":"last","method":"ping"}\r', // a CR LF line end is one line end
  ];
  const { code, out, err } = await exchange(lines.join('\n') + '\n');
  assert.equal(code, 0, err);
  assert.ok(!out.includes('\r'), 'no carriage return on stdout');
  assert.ok(out.endsWith('\n'));
  const answers = out.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.equal(answers.length, 7, out);
  assert.equal(answers[0].result.protocolVersion, '2024-11-05');
  assert.equal(answers[0].result.serverInfo.name, 'qiv');
  assert.equal(answers[1].error.code, -32700);
  assert.equal(answers[2].error.code, -32700);
  assert.deepEqual(answers[3].map((answer) => answer.id), [2, 3]);
  assert.equal(answers[3][1].error.code, -32601);
  assert.equal(answers[4].result.isError, true);
  assert.equal(answers[5].result.isError, false, JSON.stringify(answers[5]));
  assert.match(answers[5].result.content[0].text, /spool/);
  assert.ok(fs.existsSync(path.join(root, 'yrn', 'qivery', 'bob', 'spool.db')), 'the message is in bob\'s spool');
  assert.deepEqual(answers[6], { jsonrpc: '2.0', id: 'last', result: {} });
});

test('end of input at once ends the server cleanly and silently', async () => {
  const { code, out } = await exchange('');
  assert.equal(code, 0);
  assert.equal(out, '');
});
