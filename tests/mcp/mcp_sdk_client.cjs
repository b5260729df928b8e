// Drives fennowl-mcp with the official MCP SDK client over its stdio
// transport: initialize, list the tools, two tool calls (one answered by a
// tiny fake model server started here on 127.0.0.1, one whose command prints
// nothing), a call cancelled through an AbortSignal while its command runs
// (then a ping), then close. Prints what it saw as one JSON line.
// MCP_PROGRAM names the built program; NODE_PATH finds the package.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

function startFakeModel(requests) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body: JSON.parse(body || 'null') });
      const answer = {
        choices: [{ index: 0, message: { role: 'assistant', content: 'It printed hello.' }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 12, completion_tokens: 4, total_tokens: 16 },
      };
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  const requests = [];
  const model = await startFakeModel(requests);
  const url = `http://127.0.0.1:${model.address().port}`;
  const transport = new StdioClientTransport({
    command: process.env.MCP_PROGRAM,
    args: [],
    env: { HOME: process.env.HOME, PATH: '/usr/bin:/bin', FENNOWL_URL: url },
    stderr: 'pipe',
  });
  let serverErr = '';
  transport.stderr.on('data', (d) => { serverErr += d; });
  const client = new Client({ name: 'fennowl-test', version: '1.0.0' });
  await client.connect(transport);
  const info = client.getServerVersion();
  const tools = await client.listTools();
  const summary = await client.callTool({ name: 'local_summarize', arguments: { command: 'printf hello', context_tokens: 40 } });
  const empty = await client.callTool({ name: 'local_summarize', arguments: { command: 'true', context_tokens: 1 } });
  const unknown = await client.callTool({ name: 'local_nothing', arguments: {} });

  // Cancelled once its command has started. The pid goes to a folder of
  // its own: the home folder holds a closed place by now (the activity log),
  // so a confined command makes nothing at its top level.
  const pidDir = path.join(process.env.HOME, 'run');
  fs.mkdirSync(pidDir, { recursive: true });
  const pidFile = path.join(pidDir, 'cancel.pid');
  const controller = new AbortController();
  const slow = client.callTool({ name: 'local_summarize', arguments: { command: `echo $$ > '${pidFile}'; sleep 100`, context_tokens: 1 } },
    undefined, { signal: controller.signal, timeout: 600000 });
  const waitFor = async (done) => {
    for (let i = 0; i < 3000 && !done(); i++) await new Promise((r) => setTimeout(r, 10));
    return done();
  };
  await waitFor(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').endsWith('\n'));
  const shell = Number(fs.readFileSync(pidFile, 'utf8'));
  controller.abort('stop it');
  let cancelled = null;
  try {
    await slow;
  } catch (err) {
    cancelled = String(err && err.message);
  }
  const alive = () => { try { process.kill(shell, 0); return true; } catch (e) { return false; } };
  const shellGone = await waitFor(() => !alive());
  await client.ping();
  const afterCancel = await client.callTool({ name: 'local_summarize', arguments: { command: 'true', context_tokens: 1 } });
  await client.close();
  model.close();
  process.stdout.write(JSON.stringify({
    server: info,
    tools: tools.tools.map((t) => ({ name: t.name, required: t.inputSchema.required })),
    summary,
    empty,
    unknown,
    cancelled,
    shell_gone: shellGone,
    after_cancel: afterCancel,
    model_requests: requests.map((r) => ({ url: r.url, user: r.body.messages[1].content })),
    server_stderr: serverErr,
  }) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
