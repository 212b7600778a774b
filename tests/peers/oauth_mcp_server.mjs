#!/usr/bin/env node
// An MCP server over Streamable HTTP (stateless, JSON answers) protected by OAuth, with its own authorization
// server on the SDK's auth router, all on one loopback port. For the client's OAuth steps and the probe.
// Usage: node oauth_mcp_server.mjs [switch...]
//   --token-seconds N      access tokens live N seconds (default 3600)
//   --iss right|wrong|missing  the "iss" of the authorization redirect (default right); the metadata announces
//                          the parameter unless "missing-unannounced" is given
//   --resource-mismatch    the protected resource metadata names another path
//   --refuse-registration  registration answers 403
//   --http-token-endpoint  the metadata's token endpoint is http on a non-loopback name
//   --redirecting-token    the metadata's token endpoint answers 307 towards the real one
//   --required-scope S     tools/call needs scope S (403 insufficient_scope otherwise)
//   --always-insufficient  tools/call is always refused with 403 insufficient_scope
//   --client ID:SECRET     a client registered in advance (redirect http://127.0.0.1/callback, any port)
//   --no-metadata          no metadata documents at all: clients fall back to /authorize, /token, /register
//   --basic-only           the token endpoint takes the client secret by HTTP Basic only (the metadata says so)
//   --path-issuer          as a server of the 2025-03-26 protocol keeping its authorization server under a path: no
//                          protected-resource metadata, and the metadata at the root names the issuer <origin>/oauth
//   --foreign-issuer       the same, but the metadata names an issuer on another origin (http://localhost:<port>/)
// POST /forget drops every access and refresh token issued so far.
// Prints "listening <port>". The MCP endpoint is /mcp. GET /log answers the JSON list of what it saw:
// {"token": {grant_type, has_secret, basic, resource, refresh_token, agent}} for each token request and
// {"register": body} for each registration, {"mcp": authorization, "agent": user agent} for each MCP request.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import express from 'express';
import { createOAuthMetadata, mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import * as z from 'zod/v4';

const args = process.argv.slice(2);
const flag = name => args.includes(name);
const option = (name, fallback) => (args.indexOf(name) >= 0 ? args[args.indexOf(name) + 1] : fallback);
const tokenSeconds = Number(option('--token-seconds', '3600'));
const issMode = option('--iss', 'right');
const requiredScope = option('--required-scope', null);

const seen = [];
const clients = new Map();
const preset = option('--client', null);
if (preset) {
    const [clientId, clientSecret] = preset.split(':');
    clients.set(clientId, { client_id: clientId, client_secret: clientSecret,
        redirect_uris: ['http://127.0.0.1/callback'], token_endpoint_auth_method: 'client_secret_post' });
}
const codes = new Map();
const accessTokens = new Map();
const refreshTokens = new Map();
let issuer = null;

function issue(clientId, scopes, resource) {
    const access = randomUUID();
    const refresh = randomUUID();
    accessTokens.set(access, { clientId, scopes, resource, expiresAt: Date.now() + tokenSeconds * 1000 });
    refreshTokens.set(refresh, { clientId, scopes, resource });
    return { access_token: access, token_type: 'bearer', expires_in: tokenSeconds, refresh_token: refresh, scope: scopes.join(' ') };
}

const provider = {
    clientsStore: {
        getClient: async id => clients.get(id),
        registerClient: async client => { clients.set(client.client_id, client); return client; },
    },
    async authorize(client, params, res) {
        const code = randomUUID();
        codes.set(code, { client, params });
        const target = new URL(params.redirectUri);
        target.searchParams.set('code', code);
        if (params.state !== undefined)
            target.searchParams.set('state', params.state);
        if (issMode === 'right')
            target.searchParams.set('iss', issuer);
        else if (issMode === 'wrong')
            target.searchParams.set('iss', 'https://impostor.example/');
        res.redirect(target.toString());
    },
    async challengeForAuthorizationCode(_client, code) {
        const data = codes.get(code);
        if (!data)
            throw new InvalidGrantError('unknown code');
        return data.params.codeChallenge;
    },
    async exchangeAuthorizationCode(client, code) {
        const data = codes.get(code);
        if (!data || data.client.client_id !== client.client_id)
            throw new InvalidGrantError('unknown code');
        codes.delete(code);
        return issue(client.client_id, data.params.scopes || [], data.params.resource?.href ?? null);
    },
    // Refresh tokens rotate: each is good once.
    async exchangeRefreshToken(client, refreshToken) {
        const data = refreshTokens.get(refreshToken);
        if (!data || data.clientId !== client.client_id)
            throw new InvalidGrantError('unknown refresh token');
        refreshTokens.delete(refreshToken);
        return issue(client.client_id, data.scopes, data.resource);
    },
    async verifyAccessToken(token) {
        const data = accessTokens.get(token);
        if (!data || data.expiresAt < Date.now())
            throw new InvalidTokenError('invalid or expired token');
        return { token, clientId: data.clientId, scopes: data.scopes, expiresAt: Math.floor(data.expiresAt / 1000) };
    },
};

function makeServer() {
    const server = new McpServer({ name: 'zelvo-test-oauth', version: '1.0.0' });
    server.registerTool('echo', { description: 'Echoes its message', inputSchema: { message: z.string() } },
        async ({ message }) => ({ content: [{ type: 'text', text: `Echo: ${message}` }] }));
    return server;
}

const app = express();
app.use(express.json());
app.use(express.urlencoded({ extended: false }));
app.get('/log', (_req, res) => res.json(seen));
app.post('/forget', (_req, res) => {
    accessTokens.clear();
    refreshTokens.clear();
    res.json({});
});

const httpServer = http.createServer(app);
httpServer.listen(0, '127.0.0.1', () => {
    const port = httpServer.address().port;
    const base = `http://127.0.0.1:${port}`;
    issuer = `${base}/`;
    if (flag('--path-issuer'))
        issuer = `${base}/oauth`;
    else if (flag('--foreign-issuer'))
        issuer = `http://localhost:${port}/`;
    const issuerUrl = new URL(issuer);
    const resourceMetadataUrl = `${base}/.well-known/oauth-protected-resource/mcp`;

    if (flag('--no-metadata'))
        app.get(/^\/\.well-known\//, (_req, res) => res.status(404).json({ error: 'not found' }));
    if (flag('--path-issuer') || flag('--foreign-issuer'))
        app.get(/^\/\.well-known\/oauth-protected-resource/,
            (_req, res) => res.status(404).json({ error: 'not found' }));
    app.get(['/.well-known/oauth-protected-resource/mcp', '/.well-known/oauth-protected-resource'], (_req, res) => {
        res.json({
            resource: flag('--resource-mismatch') ? `${base}/other` : `${base}/mcp`,
            authorization_servers: [issuer],
            scopes_supported: ['mcp:tools'],
        });
    });
    const metadata = createOAuthMetadata({ provider, issuerUrl, scopesSupported: ['mcp:tools', 'mcp:extra'] });
    if (!flag('--iss-unannounced'))
        metadata.authorization_response_iss_parameter_supported = true;
    if (flag('--basic-only'))
        metadata.token_endpoint_auth_methods_supported = ['client_secret_basic'];
    if (flag('--http-token-endpoint'))
        metadata.token_endpoint = 'http://auth.invalid/token';
    if (flag('--redirecting-token'))
        metadata.token_endpoint = `${base}/token-moved`;
    app.get('/.well-known/oauth-authorization-server', (_req, res) => res.json(metadata));
    app.post('/token-moved', (_req, res) => res.redirect(307, `${base}/token`));
    app.post('/token', (req, _res, next) => {
        // HTTP Basic (RFC 6749 section 2.3.1) becomes the body's pair, which the SDK's handler reads.
        const basic = /^Basic (.+)$/.exec(req.headers.authorization ?? '');
        if (basic) {
            const pair = Buffer.from(basic[1], 'base64').toString('utf8');
            const colon = pair.indexOf(':');
            req.body.client_id = decodeURIComponent(pair.slice(0, colon));
            req.body.client_secret = decodeURIComponent(pair.slice(colon + 1));
        } else if (flag('--basic-only') && req.body.client_secret) {
            delete req.body.client_secret;
        }
        seen.push({ token: { grant_type: req.body.grant_type ?? null, has_secret: !!req.body.client_secret,
            basic: !!basic, resource: req.body.resource ?? null, refresh_token: req.body.refresh_token ?? null,
            agent: req.headers['user-agent'] ?? null } });
        next();
    });
    app.post('/register', (req, res, next) => {
        seen.push({ register: req.body });
        if (flag('--refuse-registration')) {
            res.status(403).json({ error: 'access_denied', error_description: 'registration is closed' });
            return;
        }
        next();
    });
    app.use(mcpAuthRouter({ provider, issuerUrl, scopesSupported: ['mcp:tools', 'mcp:extra'],
        authorizationOptions: { rateLimit: false }, tokenOptions: { rateLimit: false },
        clientRegistrationOptions: { rateLimit: false } }));

    const auth = requireBearerAuth({ verifier: provider, resourceMetadataUrl });
    app.all('/mcp', (req, _res, next) => {
        seen.push({ mcp: req.headers.authorization ?? null, agent: req.headers['user-agent'] ?? null });
        next();
    }, auth,
        async (req, res) => {
            const refused = flag('--always-insufficient')
                || (requiredScope && !req.auth.scopes.includes(requiredScope));
            if (refused && req.body?.method === 'tools/call') {
                res.set('WWW-Authenticate',
                    `Bearer error="insufficient_scope", scope="${requiredScope ?? 'mcp:extra'}", resource_metadata="${resourceMetadataUrl}"`);
                res.status(403).json({ error: 'insufficient_scope' });
                return;
            }
            if (req.method !== 'POST') {
                res.status(405).set('Allow', 'POST').end();
                return;
            }
            const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
            const server = makeServer();
            res.on('close', () => { transport.close(); server.close(); });
            await server.connect(transport);
            await transport.handleRequest(req, res, req.body);
        });
    process.stdout.write(`listening ${port}\n`);
});
