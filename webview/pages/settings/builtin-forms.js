// Settings page: the set-up forms of the mail and Luminance connectors. What the user types goes to the desktop
// side only as the `credentials` of "connect_connector", which checks and stores it; secrets sit in password
// inputs and are never shown back (a stored one shows a placeholder only).

import {invoke} from './commands.js';
import {afterConnect, disconnectConnector} from './connector-dialog.js';
import {setModalMsg} from './dialog-frame.js';
import {el, setHidden} from './dom.js';
import {formField, selectInput, STORED_SECRET_PLACEHOLDER, textInput} from './form-controls.js';

// Placeholder: the maker's page about the mail bridge (the address is not settled yet).
const MAIL_BRIDGE_PAGE = 'https://korvan.invalid/mail-bridge';

function storedConfig(manifest) {
  const config = manifest && manifest.auth && manifest.auth.config;
  return config && typeof config === 'object' ? config : {};
}

// A port typed in a box: a whole number from 1 to 65535, or null.
function parsePort(text) {
  const trimmed = String(text).trim();
  if (!/^[0-9]+$/.test(trimmed)) {
    return null;
  }
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

// Connects a built-in connector with `credentials` after showing `progress`; on success shows "Connected." in the
// reopened dialog, on failure the error.
function connectBuiltin(connectorId, credentials, progress) {
  setModalMsg(progress);
  return afterConnect(connectorId, invoke('connect_connector', { connectorId, credentials }), 'Connected.');
}

function mailStep(number, parts) {
  const paragraph = el('p', 'form-note');
  paragraph.appendChild(el('strong', '', number));
  for (const part of parts) {
    paragraph.appendChild(typeof part === 'string' ? document.createTextNode(part) : part);
  }
  return paragraph;
}

export function renderMailForm(area, manifest, connected) {
  const config = storedConfig(manifest);
  const link = el('a', '', 'Korvan Mail Bridge');
  link.href = MAIL_BRIDGE_PAGE;
  link.target = '_blank';
  link.rel = 'noopener noreferrer';
  area.appendChild(mailStep('1.', [' Install and sign in to ', link, ' (a paid Korvan Mail plan is required).']));
  area.appendChild(mailStep('2.', [
    ' In Bridge, open your account\'s ', el('strong', '', 'Mailbox details'),
    ' and copy the username, password, ports and security below. Use the Bridge password, not your Korvan account ' +
      'password.'
  ]));
  const host = textInput('text', '127.0.0.1');
  host.readOnly = true;
  host.disabled = true;
  const username = textInput('text', config.username);
  const password = textInput('password', '', config.username ? STORED_SECRET_PLACEHOLDER : 'Password shown by Bridge');
  const imapPort = textInput('number', config.imap_port || 1143);
  const smtpPort = textInput('number', config.smtp_port || 1025);
  for (const port of [imapPort, smtpPort]) {
    port.min = '1';
    port.max = '65535';
  }
  const security = [['start_tls', 'STARTTLS'], ['tls', 'SSL/TLS']];
  const imapSecurity = selectInput(security, config.imap_security || 'start_tls');
  const smtpSecurity = selectInput(security, config.smtp_security || 'tls');
  area.appendChild(formField('Bridge host', host));
  area.appendChild(formField('Bridge username', username));
  area.appendChild(formField('Bridge password', password));
  const grid = el('div', 'form-grid');
  grid.appendChild(formField('IMAP port', imapPort));
  grid.appendChild(formField('IMAP security', imapSecurity));
  grid.appendChild(formField('SMTP port', smtpPort));
  grid.appendChild(formField('SMTP security', smtpSecurity));
  area.appendChild(grid);
  area.appendChild(el('p', 'form-note',
    'Can\'t connect? Make sure Bridge is running and signed in, and that the ports and security match Mailbox ' +
      'details.'));
  return {
    primaryLabel: connected ? 'Save and test' : 'Connect',
    onPrimary: () => {
      const imap = parsePort(imapPort.value);
      const smtp = parsePort(smtpPort.value);
      if (username.value.trim() === '' || imap === null || smtp === null) {
        setModalMsg('Enter a username and valid IMAP and SMTP ports.', 'error');
        return;
      }
      connectBuiltin('korvan_mail', {
        username: username.value.trim(),
        password: password.value,
        imap_port: imap,
        smtp_port: smtp,
        imap_security: imapSecurity.value,
        smtp_security: smtpSecurity.value,
      },
        'Testing IMAP and SMTP connections…');
    },
    onDisconnect: () =>
      disconnectConnector('korvan_mail', 'Disconnect Korvan Mail and delete its saved Bridge settings and password?'),
  };
}

export function renderLuminanceForm(area, manifest, connected) {
  const config = storedConfig(manifest);
  const storedMethod = config.instance_url ? config.auth : null;
  area.appendChild(el('p', 'form-note',
    'Uses the Luminance Public API with a service user. Ask your Luminance admin for a Client ID and Secret.'));
  const instance = textInput('text', config.instance_url, 'yourcompany or https://yourcompany.app.luminance.com');
  const method = selectInput(
    [['client_credentials', 'Client ID and Secret (renews automatically)'], ['access_token', 'Access token']],
    config.auth || 'client_credentials');
  const storedCredentials = storedMethod === 'client_credentials';
  const clientId = textInput('text', '', storedCredentials ? STORED_SECRET_PLACEHOLDER : 'Service user Client ID');
  const clientSecret =
    textInput('password', '', storedCredentials ? STORED_SECRET_PLACEHOLDER : 'Service user Client Secret');
  const accessToken =
    textInput('password', '', storedMethod === 'access_token' ? STORED_SECRET_PLACEHOLDER : 'Access token');
  area.appendChild(formField('Instance', instance));
  area.appendChild(formField('Sign in with', method));
  const credentialGroup = el('div', 'form-group');
  credentialGroup.appendChild(formField('Client ID', clientId));
  credentialGroup.appendChild(formField('Client Secret', clientSecret));
  credentialGroup.appendChild(
    el('p', 'form-note', 'Zelvo exchanges these for short-lived access tokens and renews them as needed.'));
  const tokenGroup = el('div', 'form-group');
  tokenGroup.appendChild(formField('Access token', accessToken));
  tokenGroup.appendChild(
    el('p', 'form-note', 'Access tokens expire. When it does, paste a new one, or switch to Client ID and Secret.'));
  area.appendChild(credentialGroup);
  area.appendChild(tokenGroup);
  const showGroups = () => {
    setHidden(credentialGroup, method.value !== 'client_credentials');
    setHidden(tokenGroup, method.value !== 'access_token');
  };
  method.addEventListener('change', showGroups);
  showGroups();
  area.appendChild(el('p', 'form-note',
    'Luminance allows 100 API requests every 10 minutes. Changes and deletions ask for approval by default.'));
  return {
    primaryLabel: connected ? 'Save and test' : 'Connect',
    onPrimary: () => {
      if (instance.value.trim() === '') {
        setModalMsg('Enter your Luminance instance.', 'error');
        return;
      }
      connectBuiltin('luminance', {
        instance: instance.value.trim(),
        auth: method.value,
        client_id: clientId.value,
        client_secret: clientSecret.value,
        access_token: accessToken.value,
      },
        'Checking your Luminance credentials…');
    },
    onDisconnect: () =>
      disconnectConnector('luminance', 'Disconnect Luminance and delete its saved instance and credentials?'),
  };
}
