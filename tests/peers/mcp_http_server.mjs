#!/usr/bin/env node
// An MCP server over Streamable HTTP built on the SDK's server classes, for the client's HTTP transport.
// Usage: node mcp_http_server.mjs [--port N] [--json] [--stateless] [--no-get]
//   --port N     listen on 127.0.0.1:N (0, the default: a port the system picks)
//   --json       answer requests with JSON bodies instead of event streams
//   --stateless  no sessions: every request gets a server and transport of its own
//   --no-get     refuse the GET stream with 405
//   --require-token T  refuse requests without "Authorization: Bearer T" with 401 and a Bearer challenge
// Prints "listening <port>" on stdout once it listens. GET /log answers with the JSON list of what it saw:
// {"method", "rpc", "session", "version", "lastEventId", "custom" (X-Zelvo-Test), "extra" (X-Zelvo-Extra),
// "authorization", "accept", "agent" (User-Agent)} for
// each request on /mcp, and {"closed": <request id>} for
// each answer stream the client dropped before the answer was written.
// Tools: "echo" {message} answers "Echo: <message>"; "slow" {ms} answers after ms milliseconds;
// "interrupted" sends two log messages, closes the answer's event stream, then answers after 300 ms (the client
// must resume the stream to get it).
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { InMemoryEventStore } from '@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js';
import * as z from 'zod/v4';

const args = process.argv.slice(2);
const flag = name => args.includes(name);
const portIndex = args.indexOf('--port');
const port = portIndex >= 0 ? Number(args[portIndex + 1]) : 0;
const json = flag('--json');
const stateless = flag('--stateless');
const noGet = flag('--no-get');
const tokenIndex = args.indexOf('--require-token');
const requiredToken = tokenIndex >= 0 ? args[tokenIndex + 1] : null;

const seen = [];
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

function makeServer() {
    const server = new McpServer({ name: 'zelvo-test-http', version: '1.0.0' }, { capabilities: { logging: {} } });
    server.registerTool('echo', { description: 'Echoes its message', inputSchema: { message: z.string() } },
        async ({ message }) => ({ content: [{ type: 'text', text: `Echo: ${message}` }] }));
    server.registerTool('slow', { description: 'Answers late', inputSchema: { ms: z.number() } },
        async ({ ms }, extra) => {
            const id = extra.requestId;
            await sleep(ms);
            return { content: [{ type: 'text', text: `slept ${ms} (${id})` }] };
        });
    server.registerTool('interrupted', { description: 'Breaks its answer stream once', inputSchema: {} },
        async (_args, extra) => {
            await server.sendLoggingMessage({ level: 'info', data: 'first' }, extra.sessionId);
            await server.sendLoggingMessage({ level: 'info', data: 'second' }, extra.sessionId);
            if (extra.closeSSEStream)
                extra.closeSSEStream();
            await sleep(300);
            return { content: [{ type: 'text', text: 'finished after the break' }] };
        });
    return server;
}

const eventStore = new InMemoryEventStore();
const sessions = new Map();

async function readBody(req) {
    const chunks = [];
    for await (const chunk of req)
        chunks.push(chunk);
    const text = Buffer.concat(chunks).toString('utf8');
    return text ? JSON.parse(text) : undefined;
}

function answer(res, status, body) {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
}

// Notes an answer stream whose client went away before the answer was written.
function watchDrop(req, res, body) {
    if (req.method !== 'POST' || !body || body.method !== 'tools/call')
        return;
    res.on('close', () => {
        if (!res.writableEnded)
            seen.push({ closed: body.id });
    });
}

const httpServer = http.createServer(async (req, res) => {
    try {
        const url = new URL(req.url, 'http://127.0.0.1');
        if (url.pathname === '/log') {
            answer(res, 200, seen);
            return;
        }
        if (url.pathname !== '/mcp') {
            answer(res, 404, { error: 'not found' });
            return;
        }
        const body = req.method === 'POST' ? await readBody(req) : undefined;
        seen.push({
            method: req.method,
            rpc: body && body.method ? body.method : null,
            session: req.headers['mcp-session-id'] ?? null,
            version: req.headers['mcp-protocol-version'] ?? null,
            lastEventId: req.headers['last-event-id'] ?? null,
            custom: req.headers['x-zelvo-test'] ?? null,
            extra: req.headers['x-zelvo-extra'] ?? null,
            authorization: req.headers.authorization ?? null,
            accept: req.headers.accept ?? null,
            agent: req.headers['user-agent'] ?? null,
        });
        watchDrop(req, res, body);
        if (requiredToken && req.headers.authorization !== `Bearer ${requiredToken}`) {
            res.writeHead(401, { 'WWW-Authenticate': 'Bearer error="invalid_token", scope="tools"' });
            res.end();
            return;
        }
        if (req.method === 'GET' && noGet) {
            res.writeHead(405, { Allow: 'POST, DELETE' });
            res.end();
            return;
        }
        if (stateless) {
            const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
            const server = makeServer();
            res.on('close', () => { transport.close(); server.close(); });
            await server.connect(transport);
            await transport.handleRequest(req, res, body);
            return;
        }
        const sessionId = req.headers['mcp-session-id'];
        if (sessionId) {
            const transport = sessions.get(sessionId);
            if (!transport) {
                answer(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
                return;
            }
            await transport.handleRequest(req, res, body);
            return;
        }
        if (!body || body.method !== 'initialize') {
            answer(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'No session' }, id: null });
            return;
        }
        const transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            enableJsonResponse: json,
            eventStore: json ? undefined : eventStore,
            retryInterval: 200,
            onsessioninitialized: id => sessions.set(id, transport),
        });
        transport.onclose = () => {
            if (transport.sessionId)
                sessions.delete(transport.sessionId);
        };
        await makeServer().connect(transport);
        await transport.handleRequest(req, res, body);
    } catch (error) {
        process.stderr.write(`fixture error: ${error.stack}\n`);
        if (!res.headersSent)
            answer(res, 500, { error: String(error) });
    }
});

httpServer.listen(port, '127.0.0.1', () => {
    process.stdout.write(`listening ${httpServer.address().port}\n`);
});
