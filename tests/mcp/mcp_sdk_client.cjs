// Drives fennowl-mcp with the official MCP SDK client over its stdio
// transport: initialize, list the tools, two tool calls (one answered by a
// tiny fake model server started here on 127.0.0.1, one whose command prints
// nothing), then close. Prints what it saw as one JSON line.
// MCP_PROGRAM names the built program; NODE_PATH finds the package.
const http = require('node:http');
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
  await client.close();
  model.close();
  process.stdout.write(JSON.stringify({
    server: info,
    tools: tools.tools.map((t) => ({ name: t.name, required: t.inputSchema.required })),
    summary,
    empty,
    unknown,
    model_requests: requests.map((r) => ({ url: r.url, user: r.body.messages[1].content })),
    server_stderr: serverErr,
  }) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
