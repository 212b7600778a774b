#!/usr/bin/env node
// The comparison side of mail_tools_bench: the pinned imapflow client doing per call what the mail tools do for
// one listing or search: connect over TLS, log in, open the mailbox, search, fetch the newest 50 messages' UID,
// flags, size, received date and header, log out. Each input line is a JSON object
//   {"count": n, "search": "list" | "text", "days": d, "text": "..."}
// and runs n such calls one after the other; the answer is one line, the nanoseconds they took in total, or
// "error <text>".
// Usage: node mail_imapflow_client.mjs <port> <user> <password> <certificate file>
//
// The client's own start-up extras that cannot be turned off (CAPABILITY, ID, NAMESPACE) stay; compression,
// ENABLE and IDLE are off, since the mail tools use none of them.
import { ImapFlow } from '../tests/node_modules/imapflow/dist/esm/imap-flow.js';
import { readFileSync } from 'node:fs';
import readline from 'node:readline';

const [port, user, password, certificate] = process.argv.slice(2);
const ca = readFileSync(certificate);
const kLimit = 50;

async function one(request) {
    const client = new ImapFlow({
        host: '127.0.0.1',
        port: Number(port),
        secure: true,
        // The bridge's own certificate, checked for the address 127.0.0.1 like the mail tools check it.
        tls: { ca: [ca], minVersion: 'TLSv1.2' },
        auth: { user, pass: password },
        logger: false,
        disableCompression: true,
        disableAutoEnable: true,
        disableAutoIdle: true,
    });
    await client.connect();
    // With WITHIN advertised, imapflow turns `since` into "YOUNGER <seconds>", which Dovecot answers from another
    // path than "SINCE <date>"; the mail tools send SINCE, so imapflow is made to send it too (same search, same
    // work on both sides).
    client.capabilities.delete('WITHIN');
    try {
        await client.mailboxOpen('INBOX', { readOnly: false });
        const query = request.search === 'text'
            ? { text: request.text }
            : { since: new Date(Date.now() - request.days * 24 * 3600 * 1000) };
        const found = (await client.search(query, { uid: true })) || [];
        const newest = [...new Set(found)].sort((a, b) => b - a).slice(0, kLimit);
        let fetched = 0;
        if (newest.length > 0) {
            const items = { uid: true, flags: true, size: true, internalDate: true, headers: true };
            for await (const message of client.fetch(newest.join(','), items, { uid: true }))
                fetched += message.headers ? 1 : 0;
        }
        return fetched;
    } finally {
        await client.logout();
    }
}

process.stdout.write('ready\n');
const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
    try {
        const request = JSON.parse(line);
        const start = process.hrtime.bigint();
        let fetched = 0;
        for (let i = 0; i < request.count; ++i)
            fetched = await one(request);
        const took = process.hrtime.bigint() - start;
        process.stdout.write(fetched > 0 ? `${took}\n` : 'error nothing was fetched\n');
    } catch (error) {
        process.stdout.write(`error ${String(error?.message ?? error).replace(/\s+/g, ' ')}\n`);
    }
}
