// The SMTP half of the test mail bridge (tests/support/mail_bridge.sh starts it beside Dovecot): three servers on
// 127.0.0.1, one with TLS from the first byte and one that offers STARTTLS, both offering SMTPUTF8, and a third
// with TLS from the first byte that does not offer SMTPUTF8; all take AUTH PLAIN and LOGIN against the bridge's
// user files. Each accepted message is recorded (envelope and data, one JSON file per message) and delivered
// through dovecot-lda to every recipient whose local part is a bridge user. The record keeps the MAIL and RCPT
// command lines as they arrived too: the envelope's addresses are shown with their domains decoded from IDNA.
//
//   node smtp_bridge.mjs --cert FILE --key FILE --users DIR --records DIR --lda PROGRAM --lda-config FILE
//                        --ready FIFO
//
// Once the servers listen it writes one JSON line with their ports to the FIFO. It runs until killed.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {parseArgs} from 'node:util';
import {SMTPServer} from 'smtp-server';

const {values: options} = parseArgs({
  options: {
    'cert': {type: 'string'},
    'key': {type: 'string'},
    'users': {type: 'string'},
    'records': {type: 'string'},
    'lda': {type: 'string'},
    'lda-config': {type: 'string'},
    'ready': {type: 'string'},
  },
});

const userName = /^[A-Za-z0-9._-]+$/;

// The password of a bridge user: its file holds "name:{PLAIN.BASE64}<password in base64>", as Dovecot reads it.
function storedPassword(name) {
  if (!userName.test(name)) return null;
  let line;
  try {
    line = fs.readFileSync(path.join(options.users, name), 'utf8').trim();
  } catch {
    return null;
  }
  const match = /^[^:]+:\{PLAIN\.BASE64\}([A-Za-z0-9+/=]*)/.exec(line);
  return match ? Buffer.from(match[1], 'base64') : null;
}

function deliver(localPart, sender, data) {
  return new Promise((resolve, reject) => {
    const child = spawn(options.lda, ['-c', options['lda-config'], '-d', localPart, '-f', sender || ''], {
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`dovecot-lda ${code}: ${stderr}`))));
    child.stdin.end(data);
  });
}

let sequence = 0;

// The MAIL and RCPT lines of each connection's transaction, by session id, as the server's command log shows them.
const envelopeCommands = new Map();
const commandLog = {
  debug(entry, message, line) {
    if (!entry || entry.tnx !== 'command' || typeof line !== 'string') return;
    if (entry.command === 'MAIL') envelopeCommands.set(entry.cid, [line]);
    else if (entry.command === 'RCPT') envelopeCommands.get(entry.cid)?.push(line);
  },
  trace() {},
  info() {},
  warn() {},
  error() {},
  fatal() {},
};

function record(session, data) {
  const entry = {
    mail_from: session.envelope.mailFrom ? session.envelope.mailFrom.address : null,
    rcpt_to: session.envelope.rcptTo.map((r) => r.address),
    smtp_utf8: session.envelope.smtpUtf8 === true,
    commands: envelopeCommands.get(session.id) || [],
    user: session.user,
    data_base64: data.toString('base64'),
  };
  const name = `${Date.now()}-${process.pid}-${++sequence}.json`;
  const temporary = path.join(options.records, `.${name}`);
  fs.writeFileSync(temporary, JSON.stringify(entry));
  fs.renameSync(temporary, path.join(options.records, name));
}

function makeServer(secure, offerUtf8 = true) {
  return new SMTPServer({
    secure,
    hideSMTPUTF8: !offerUtf8,
    key: fs.readFileSync(options.key),
    cert: fs.readFileSync(options.cert),
    name: 'bridge.test',
    banner: 'Zelvo test bridge',
    authMethods: ['PLAIN', 'LOGIN'],
    disableReverseLookup: true,
    logger: commandLog,
    onAuth(auth, session, callback) {
      // A user logs in by name or by address, as with Dovecot (which looks users up by local part).
      const expected = storedPassword(String(auth.username || '').replace(/@bridge\.test$/, ''));
      if (expected && Buffer.from(auth.password || '', 'utf8').equals(expected)) {
        callback(null, {user: auth.username});
      } else {
        callback(Object.assign(new Error('Invalid username or password'), {responseCode: 535}));
      }
    },
    onClose(session) {
      envelopeCommands.delete(session.id);
    },
    onData(stream, session, callback) {
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      stream.on('end', async () => {
        const data = Buffer.concat(chunks);
        try {
          record(session, data);
          const sender = session.envelope.mailFrom ? session.envelope.mailFrom.address : '';
          for (const recipient of session.envelope.rcptTo) {
            const localPart = recipient.address.split('@')[0];
            if (storedPassword(localPart)) await deliver(localPart, sender, data);
          }
          callback(null, 'Queued');
        } catch (error) {
          callback(Object.assign(new Error(String(error.message || error)), {responseCode: 451}));
        }
      });
    },
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.on('error', (error) => console.error(`smtp bridge: ${error.message}`));
    server.server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.server.address().port));
  });
}

const tlsPort = await listen(makeServer(true));
const startTlsPort = await listen(makeServer(false));
const asciiOnlyPort = await listen(makeServer(true, false));
fs.writeFileSync(
  options.ready,
  JSON.stringify({tls: tlsPort, start_tls: startTlsPort, ascii_only: asciiOnlyPort}) + '\n',
);
