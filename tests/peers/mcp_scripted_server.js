#!/usr/bin/env node
// A small MCP server over stdio whose faults are chosen on its command line, for the client's error cases.
// Usage: node mcp_scripted_server.js [behaviour...]
//   version=<v>        answer initialize with protocol version <v>
//   silent-initialize  never answer initialize
//   garbage-initialize answer initialize with a line that is not JSON
//   batch-initialize   answer initialize inside a JSON array
//   pages=<a,b;c>      tools/list pages: tool names per page, pages separated by ";"
//   repeat-cursor      every page after the first names the same cursor again
//   fail-page=<n>      answer page n (from 1) with an error
//   stderr             write "a\r\n", "\n" and "b" (no line end) to stderr at start
//   stray-answer       before each tool answer, send an answer to an id nobody asked for
//   pids               start a grandchild ("sleep") in our process group and write "pids <ours> <its>" to stderr
//   endless=<n>        tools/list never ends: every page holds n new tools and a new cursor
//   tool-bytes=<n>     the description of every endless tool is n bytes long
//   page-delay=<ms>    every tools/list answer comes after ms milliseconds
//   count-file=<path>  before each tools/list answer, the number of answers so far is written to <path>
//   signal-file=<path> when the first tools/list request arrives, the line "listing" is written to <path> (a FIFO
//                      the test reads, so that it can wait for the listing without polling)
// Tools: "echo_params" (its text is the JSON of the call's params), "slow" (never answers), "wait" (answers
// "waited" after the argument "ms" milliseconds, each call on its own timer), "die" (exits with
// code 3 mid-call), "garbage" (writes a line that is not JSON), "fails" (isError result), "cancelled" (the text
// is the JSON list of request ids cancelled so far), "ask_client" (sends "ping" and "sampling/createMessage" to
// the client, then answers with the JSON of both answers), "notify" (sends notifications/message first),
// "initialize_params" (the text is the JSON of the params initialize came with).
'use strict';

const fs = require('node:fs');
const readline = require('node:readline');

const behaviour = new Map();
for (const arg of process.argv.slice(2)) {
    const eq = arg.indexOf('=');
    if (eq < 0) behaviour.set(arg, true);
    else behaviour.set(arg.slice(0, eq), arg.slice(eq + 1));
}

const cancelled = [];
let initializeParams = null;
const waiting = new Map(); // id of our request to the client -> resolve
let nextOwnId = 1;

function send(message) {
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
}

function ask(method, params) {
    const id = `srv-${nextOwnId++}`;
    send({ id, method, params });
    return new Promise((resolve) => waiting.set(id, resolve));
}

function pages() {
    const spec = behaviour.get('pages');
    if (typeof spec !== 'string') return [['echo_params', 'slow', 'wait', 'die', 'garbage', 'fails']];
    return spec.split(';').map((page) => (page ? page.split(',') : []));
}

function tool(name) {
    return { name, description: `tool ${name}`, inputSchema: { type: 'object' } };
}

let pagesServed = 0;

function endlessPage(index) {
    const size = Number(behaviour.get('endless'));
    const description = behaviour.has('tool-bytes') ? 'd'.repeat(Number(behaviour.get('tool-bytes'))) : undefined;
    const tools = [];
    for (let i = 0; i < size; i++) {
        const entry = tool(`t${index}_${i}`);
        if (description !== undefined) entry.description = description;
        tools.push(entry);
    }
    return { tools, nextCursor: `page-${index + 1}` };
}

function answerPage(id, result) {
    // Counted before the answer goes out: the client may end this process as soon as it has read it.
    const answer = () => {
        pagesServed += 1;
        if (behaviour.has('count-file')) fs.writeFileSync(behaviour.get('count-file'), String(pagesServed));
        send({ id, result });
    };
    if (behaviour.has('page-delay')) setTimeout(answer, Number(behaviour.get('page-delay')));
    else answer();
}

function listPage(id, params) {
    const cursor = params && params.cursor;
    if (cursor === undefined && behaviour.has('signal-file'))
        fs.writeFileSync(behaviour.get('signal-file'), 'listing\n');
    if (behaviour.has('endless')) {
        answerPage(id, endlessPage(cursor === undefined ? 0 : Number(String(cursor).replace('page-', ''))));
        return;
    }
    const all = pages();
    const index = cursor === undefined ? 0 : Number(String(cursor).replace('page-', ''));
    if (behaviour.get('fail-page') === String(index + 1)) {
        send({ id, error: { code: -32000, message: `page ${index + 1} failed` } });
        return;
    }
    const result = { tools: (all[index] || []).map(tool) };
    if (index + 1 < all.length) result.nextCursor = behaviour.has('repeat-cursor') ? 'page-1' : `page-${index + 1}`;
    send({ id, result });
}

async function callTool(id, params) {
    const name = params && params.name;
    const text = (value) => ({ content: [{ type: 'text', text: value }] });
    if (behaviour.has('stray-answer')) send({ id: 987654, result: {} });
    switch (name) {
        case 'echo_params':
            send({ id, result: text(JSON.stringify(params)) });
            return;
        case 'slow':
            return;
        case 'wait':
            setTimeout(() => send({ id, result: text('waited') }), Number(params.arguments && params.arguments.ms) || 0);
            return;
        case 'die':
            process.exit(3);
            return;
        case 'garbage':
            process.stdout.write('this is not JSON\n');
            return;
        case 'fails':
            send({ id, result: { ...text('it went wrong'), isError: true } });
            return;
        case 'initialize_params':
            send({ id, result: text(JSON.stringify(initializeParams)) });
            return;
        case 'cancelled':
            send({ id, result: text(JSON.stringify(cancelled)) });
            return;
        case 'notify':
            send({ method: 'notifications/message', params: { level: 'info', data: 'hello' } });
            send({ id, result: text('notified') });
            return;
        case 'ask_client': {
            const [ping, sampling] = await Promise.all([ask('ping'), ask('sampling/createMessage', { messages: [] })]);
            send({ id, result: text(JSON.stringify({ ping, sampling })) });
            return;
        }
        default:
            send({ id, error: { code: -32602, message: `Unknown tool: ${name}` } });
    }
}

function onMessage(message) {
    if (message.id !== undefined && message.method === undefined) {
        const resolve = waiting.get(message.id);
        waiting.delete(message.id);
        if (resolve) resolve(message.error ? { error: message.error } : { result: message.result });
        return;
    }
    const { id, method, params } = message;
    if (method === 'notifications/cancelled') {
        cancelled.push(params.requestId);
        return;
    }
    if (id === undefined) return;
    switch (method) {
        case 'initialize':
            initializeParams = params;
            if (behaviour.has('silent-initialize')) return;
            if (behaviour.has('garbage-initialize')) {
                process.stdout.write('{"jsonrpc": "2.0", oops\n');
                return;
            }
            {
                const answer = {
                    jsonrpc: '2.0',
                    id,
                    result: {
                        protocolVersion: behaviour.get('version') || params.protocolVersion,
                        capabilities: { tools: {} },
                        serverInfo: { name: 'scripted', version: '1.0.0' },
                    },
                };
                if (behaviour.has('batch-initialize')) process.stdout.write(JSON.stringify([answer]) + '\n');
                else process.stdout.write(JSON.stringify(answer) + '\n');
            }
            return;
        case 'tools/list':
            listPage(id, params);
            return;
        case 'tools/call':
            callTool(id, params);
            return;
        default:
            send({ id, error: { code: -32601, message: 'Method not found' } });
    }
}

if (behaviour.has('stderr')) process.stderr.write('a\r\n\nb');
if (behaviour.has('pids')) {
    const grandchild = require('node:child_process').spawn('sleep', ['1000'], { stdio: 'ignore' });
    process.stderr.write(`pids ${process.pid} ${grandchild.pid}\n`);
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (line.trim() === '') return;
    onMessage(JSON.parse(line));
});
