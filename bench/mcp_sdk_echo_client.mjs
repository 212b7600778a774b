#!/usr/bin/env node
// The comparison side of mcp_stdio_bench: the pinned SDK's client, connected over stdio to server-everything,
// calls its "echo" tool. Each input line "<n> <bytes>" runs n calls one after the other, each echoing a message of
// that many bytes, and answers with one line: the nanoseconds the n calls took in total.
// Usage: node mcp_sdk_echo_client.mjs <node> <server-everything index.js>
import { Client } from '../tests/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StdioClientTransport } from '../tests/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js';
import readline from 'node:readline';

const [node, server] = process.argv.slice(2);
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: node, args: [server, 'stdio'], stderr: 'ignore' }));
process.stdout.write('ready\n');
const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
    const [count, bytes] = line.split(' ').map(Number);
    const message = 'x'.repeat(bytes);
    const start = process.hrtime.bigint();
    for (let i = 0; i < count; ++i)
        await client.callTool({ name: 'echo', arguments: { message } });
    process.stdout.write(`${process.hrtime.bigint() - start}\n`);
}
await client.close();
