// Streams one chat completion through fennowl-proxy with the official OpenAI
// SDK and prints what arrived as one JSON line. PROXY_BASE_URL names the
// proxy's /v1 base; NODE_PATH finds the package.
const OpenAI = require('openai');

async function main() {
  const client = new OpenAI({ baseURL: process.env.PROXY_BASE_URL, apiKey: 'unused', maxRetries: 0 });
  const stream = await client.chat.completions.create({
    model: 'whatever',
    messages: [{ role: 'user', content: 'Say hello' }],
    stream: true,
  });
  let content = '';
  let finishReason = null;
  let totalTokens = null;
  for await (const chunk of stream) {
    for (const choice of chunk.choices) {
      if (choice.delta && choice.delta.content) content += choice.delta.content;
      if (choice.finish_reason) finishReason = choice.finish_reason;
    }
    if (chunk.usage) totalTokens = chunk.usage.total_tokens;
  }
  process.stdout.write(JSON.stringify({ content, finish_reason: finishReason, total_tokens: totalTokens }) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
