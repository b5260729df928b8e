// Drives fennowl-proxy's /v1/messages with the official Anthropic SDK: a
// whole answer, a stream, and a tool use both whole and streamed. Prints
// what arrived as one JSON line. PROXY_BASE_URL names the proxy's base (no
// /v1); NODE_PATH finds the package.
const Anthropic = require('@anthropic-ai/sdk');

const weather = {
  name: 'get_weather',
  description: 'Weather of a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

function summary(message) {
  return {
    id: message.id,
    role: message.role,
    stop_reason: message.stop_reason,
    content: message.content,
    usage: { input_tokens: message.usage.input_tokens, output_tokens: message.usage.output_tokens },
  };
}

async function main() {
  const client = new Anthropic({ baseURL: process.env.PROXY_BASE_URL, apiKey: 'unused', maxRetries: 0 });
  const out = {};

  out.whole = summary(await client.messages.create({
    model: 'whatever',
    max_tokens: 64,
    system: 'be brief',
    messages: [{ role: 'user', content: 'Say hello' }],
  }));

  const stream = client.messages.stream({
    model: 'whatever',
    max_tokens: 64,
    messages: [{ role: 'user', content: 'Say hello' }],
  });
  let text = '';
  const events = [];
  stream.on('text', (t) => { text += t; });
  for await (const ev of stream) events.push(ev.type);
  out.stream = { text, events, final: summary(await stream.finalMessage()) };

  out.tool_whole = summary(await client.messages.create({
    model: 'whatever',
    max_tokens: 64,
    tools: [weather],
    messages: [
      { role: 'user', content: 'Weather in Oslo?' },
      { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_prev', name: 'get_weather', input: { city: 'Bergen' } }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_prev', content: 'rain' }] },
    ],
  }));

  const toolStream = client.messages.stream({
    model: 'whatever',
    max_tokens: 64,
    tools: [weather],
    messages: [{ role: 'user', content: 'Weather in Oslo?' }],
  });
  const toolEvents = [];
  for await (const ev of toolStream) toolEvents.push(ev.type);
  out.tool_stream = { events: toolEvents, final: summary(await toolStream.finalMessage()) };

  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
