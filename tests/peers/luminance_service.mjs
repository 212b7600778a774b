#!/usr/bin/env node
// A stand-in for a Luminance instance over HTTPS, for the connector's tests. It makes a test certificate authority
// and a certificate for acme.app.luminance.com (and every other *.app.luminance.com host) with openssl, listens
// on a loopback port and prints "listening <port> <CA file>"; clients reach it under the instance's own name by
// mapping acme.app.luminance.com:443 to that port (curl's connect-to), so the real URL rules apply unchanged.
//
// Usage: node luminance_service.mjs <folder for the certificates>
// It ends when its standard input ends (the test that started it lets go).
//
// The service:
//   POST /auth/oauth2/token   client credentials (HTTP Basic) -> {"access_token": "token-<n>", "expires_in": <s>}
//                             while they match the configured pair, else 401
//   GET  /api2/users/me       the signed-in service user, for a token it issued or a pasted token; else 401
//   any other /api2/... path  an echo of {method, path, query, content_type, body, body_base64} (path and query
//                             as sent, still encoded), for a valid token; else 401
// Scripted answers replace any of these for the next requests of a method and path, one answer each, in order.
//
// Control, under /__control/ (no token needed):
//   POST /__control/reset     {client_id?, client_secret?, access_token?, expires_in?}: forgets every record,
//                             script and issued token and takes the settings given (defaults "client-id",
//                             "client-secret", "pasted-token", 3600; expires_in null: the answer has none)
//   POST /__control/script    {method, path, answers: [{status, headers?, body?, body_base64?, fill_bytes?,
//                             hold?}]}: fill_bytes answers that many bytes of "a"; hold keeps the answer back
//                             until /__control/release
//   POST /__control/release   answers every held request
//   GET  /__control/log       [{kind: "token" | "api", method, path, query, authorization, user_agent, accept,
//                             content_type, body, aborted}] in arrival order; aborted is true once the client
//                             closed the connection of a request before its answer was complete
//   GET  /__control/wait?kind=token|api|aborted&count=N   answers the log once it holds N such records (or
//                             with 408 after 30 s)
import https from 'node:https';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
if (!dir) {
    console.error('usage: luminance_service.mjs <folder>');
    process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });
const file = name => path.join(dir, name);
const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
openssl('req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=Zelvo test certificate authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
openssl('req', '-new', ...ec, '-keyout', file('server.key'), '-out', file('server.csr'),
    '-subj', '/CN=acme.app.luminance.com');
fs.writeFileSync(file('server.ext'), 'subjectAltName=DNS:acme.app.luminance.com,DNS:*.app.luminance.com\n'
    + 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem'));

let settings;
let log;
let scripts; // "METHOD path" -> answers still to give
let held; // functions that send a held answer
let issued; // tokens handed out
let waiters; // {kind, count, answer}

function reset(given = {}) {
    settings = {
        clientId: given.client_id ?? 'client-id',
        clientSecret: given.client_secret ?? 'client-secret',
        accessToken: given.access_token ?? 'pasted-token',
        expiresIn: 'expires_in' in given ? given.expires_in : 3600,
    };
    log = [];
    scripts = new Map();
    for (const release of held ?? [])
        release();
    held = [];
    issued = new Set();
    waiters = [];
}
reset();

const matching = kind => log.filter(entry => (kind === 'aborted' ? entry.aborted : entry.kind === kind)).length;

function settleWaiters() {
    waiters = waiters.filter(waiter => {
        if (matching(waiter.kind) < waiter.count)
            return true;
        waiter.answer();
        return false;
    });
}

function sendJson(res, status, value) {
    const text = JSON.stringify(value);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
}

function sendScripted(res, answer) {
    let body = Buffer.alloc(0);
    if (answer.fill_bytes !== undefined)
        body = Buffer.alloc(answer.fill_bytes, 'a');
    else if (answer.body_base64 !== undefined)
        body = Buffer.from(answer.body_base64, 'base64');
    else if (answer.body !== undefined)
        body = Buffer.from(answer.body, 'utf8');
    res.writeHead(answer.status, { ...(answer.headers ?? {}), 'Content-Length': body.length });
    res.end(body);
}

function bearer(req) {
    const header = req.headers.authorization ?? '';
    return header.startsWith('Bearer ') ? header.slice(7) : null;
}

function serveToken(req, res, body) {
    const header = req.headers.authorization ?? '';
    const pair = header.startsWith('Basic ') ? Buffer.from(header.slice(6), 'base64').toString('utf8') : '';
    if (pair !== `${settings.clientId}:${settings.clientSecret}` || body.toString() !== 'grant_type=client_credentials') {
        sendJson(res, 401, { error: 'invalid_client' });
        return;
    }
    const token = `token-${issued.size + 1}`;
    issued.add(token);
    const answer = { access_token: token, token_type: 'bearer' };
    if (settings.expiresIn !== null)
        answer.expires_in = settings.expiresIn;
    sendJson(res, 200, answer);
}

function serveApi(req, res, body, pathPart, query) {
    const token = bearer(req);
    if (token === null || !(issued.has(token) || token === settings.accessToken)) {
        sendJson(res, 401, { error: 'invalid token' });
        return;
    }
    if (pathPart === '/api2/users/me') {
        sendJson(res, 200, { id: 1, username: 'service-user', state: 'active' });
        return;
    }
    sendJson(res, 200, {
        method: req.method,
        path: pathPart,
        query,
        content_type: req.headers['content-type'] ?? null,
        body: body.toString('utf8'),
        body_base64: body.toString('base64'),
    });
}

function control(req, res, body, pathPart, search) {
    const given = body.length ? JSON.parse(body.toString('utf8')) : {};
    switch (`${req.method} ${pathPart}`) {
    case 'POST /__control/reset':
        reset(given);
        sendJson(res, 200, { ok: true });
        return;
    case 'POST /__control/script':
        scripts.set(`${given.method} ${given.path}`, [...given.answers]);
        sendJson(res, 200, { ok: true });
        return;
    case 'POST /__control/release': {
        const releasing = held;
        held = [];
        releasing.forEach(release => release());
        sendJson(res, 200, { released: releasing.length });
        return;
    }
    case 'GET /__control/log':
        sendJson(res, 200, log);
        return;
    case 'GET /__control/wait': {
        const waiter = { kind: search.get('kind'), count: Number(search.get('count') ?? '1') };
        const timer = setTimeout(() => {
            waiters = waiters.filter(other => other !== waiter);
            sendJson(res, 408, log);
        }, 30000);
        waiter.answer = () => {
            clearTimeout(timer);
            sendJson(res, 200, log);
        };
        waiters.push(waiter);
        settleWaiters();
        return;
    }
    default:
        sendJson(res, 404, { error: 'no such control' });
    }
}

const server = https.createServer({ key: fs.readFileSync(file('server.key')), cert: fs.readFileSync(file('server.pem')) },
    (req, res) => {
        const chunks = [];
        req.on('data', chunk => chunks.push(chunk));
        req.on('end', () => {
            const body = Buffer.concat(chunks);
            const question = req.url.indexOf('?');
            const pathPart = question < 0 ? req.url : req.url.slice(0, question);
            const query = question < 0 ? null : req.url.slice(question + 1);
            if (pathPart.startsWith('/__control/')) {
                control(req, res, body, pathPart, new URLSearchParams(query ?? ''));
                return;
            }
            const entry = {
                kind: pathPart === '/auth/oauth2/token' ? 'token' : 'api',
                method: req.method,
                path: pathPart,
                query,
                authorization: req.headers.authorization ?? null,
                user_agent: req.headers['user-agent'] ?? null,
                accept: req.headers.accept ?? null,
                content_type: req.headers['content-type'] ?? null,
                body: body.toString('utf8'),
                aborted: false,
            };
            log.push(entry);
            res.on('close', () => {
                if (!res.writableFinished) {
                    entry.aborted = true;
                    settleWaiters();
                }
            });
            settleWaiters();
            const queue = scripts.get(`${req.method} ${pathPart}`);
            const answer = queue?.shift();
            if (answer) {
                if (answer.hold)
                    held.push(() => {
                        if (!res.destroyed)
                            sendScripted(res, answer);
                    });
                else
                    sendScripted(res, answer);
                return;
            }
            if (entry.kind === 'token')
                serveToken(req, res, body);
            else
                serveApi(req, res, body, pathPart, query);
        });
    });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
server.listen(0, '127.0.0.1', () => {
    console.log(`listening ${server.address().port} ${file('ca.pem')}`);
});
