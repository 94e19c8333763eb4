// The reference of bench/mcp_http.sh: a minimal MCP server written as a
// builder would with the official TypeScript SDK (v2 server package and its
// Node adapter), listing the same tools as halvo-cua-mcp. The tools are read
// from a tools/list result saved by the benchmark, so that both servers
// answer the same list; calling them is not measured and does nothing.
//
// Usage: node server.mjs TOOLS_JSON PORT   (prints {"listening":PORT} once bound)
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createMcpHandler, fromJsonSchema, McpServer } from '@modelcontextprotocol/server';
import { toNodeHandler } from '@modelcontextprotocol/node';

const [toolsFile, port] = process.argv.slice(2);
const tools = JSON.parse(readFileSync(toolsFile, 'utf8')).tools;

const factory = () => {
  const server = new McpServer({ name: 'bench-ts-server', version: '1.0.0' });
  for (const t of tools) {
    server.registerTool(
      t.name,
      {
        title: t.title,
        description: t.description,
        inputSchema: fromJsonSchema(t.inputSchema),
        outputSchema: t.outputSchema && fromJsonSchema(t.outputSchema),
        annotations: t.annotations
      },
      async () => ({ content: [{ type: 'text', text: 'not measured' }] })
    );
  }
  return server;
};

const handler = toNodeHandler(createMcpHandler(factory));
const http = createServer((req, res) => {
  if (req.url === '/mcp') {
    handler(req, res);
  } else {
    res.writeHead(404).end();
  }
});
http.keepAliveTimeout = 60_000;
http.listen(Number(port), '127.0.0.1', () => {
  console.log(JSON.stringify({ listening: http.address().port }));
});
