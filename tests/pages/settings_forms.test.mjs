// Settings page, set-up forms of the built-in connectors: the folder list and the two switches saved through the
// settings, and the mail and Luminance forms' validation and exact "connect_connector" payloads.

import assert from 'node:assert/strict';
import {table, test} from './harness.mjs';
import {SIGNED_IN_REPLIES, callsOf, dialogState, manifest, openConnectorDialog as openDialog, settled, until,} from './settings_fixture.mjs';

function settingsWith(fields) {
  return { resolve: Object.assign({}, SIGNED_IN_REPLIES.get_app_settings.resolve, fields) };
}

// "+ Add folder": the picker's answer, and the folders saved (none: nothing saved).
table(
  'filesystem form, add folder',
  [
    { name: 'a folder already listed', picked: '/home/ada/notes', saved: null },
    { name: 'the picker cancelled', picked: null, saved: null },
    { name: 'a new folder', picked: '/srv/shared', saved: ['/home/ada/notes', '/srv/shared'] },
  ],
  async (row, env) => {
    const { page } = await openDialog(env, 'filesystem', { pick_directory: { resolve: row.picked } });
    await page.click('text=+ Add folder');
    if (row.saved) {
      await until(page, async () => (await callsOf(page, 'save_app_settings')).length === 1);
    }
    await settled(page);
    const saves = await callsOf(page, 'save_app_settings');
    assert.deepEqual(saves.map((call) => call.settings.filesystem_allowed_roots), row.saved ? [row.saved] : []);
    assert.deepEqual(await page.$$eval('.folder-path', (nodes) => nodes.map((node) => node.textContent)),
      row.saved || ['/home/ada/notes']);
  },
);

test('filesystem form: removing the last folder disables the shell controls, bash_enabled kept', async (env) => {
  const { page } = await openDialog(env, 'filesystem', {
    get_app_settings: settingsWith({ bash_enabled: true }),
  });
  await page.click('.folder-row .small-button');
  await until(page, async () => (await callsOf(page, 'save_app_settings')).length === 1);
  const [saved] = await callsOf(page, 'save_app_settings');
  assert.deepEqual([saved.settings.filesystem_allowed_roots, saved.settings.bash_enabled], [[], true]);
  assert.equal(await page.textContent('#modal-form .form-note'), 'No folders added yet.');
  // The stand-in still answers with the folder; the page keeps what it changed until the next successful read, so
  // look at the shell form straight after a read that agrees.
  await page.evaluate(() => document.getElementById('modal-close').click());
  const shell = await openDialog(env, 'bash', {
    get_app_settings: settingsWith({ filesystem_allowed_roots: [], bash_enabled: true }),
  });
  assert.equal(await shell.page.isDisabled('#modal-form input[type="checkbox"]'), true);
  assert.equal(await shell.page.textContent('#modal-form .form-note:last-child'),
    'Add at least one allowed folder under Filesystem first.');
  const state = await dialogState(shell.page);
  assert.deepEqual([state.primary, state.primaryDisabled], ['Enabled', true]);
});

table(
  'settings form switches',
  [
    {
      name: 'file editing on',
      id: 'filesystem',
      key: 'filesystem_write_enabled',
      message: 'File editing enabled — fs_write and fs_edit are now available.'
    },
    {
      name: 'shell on',
      id: 'bash',
      key: 'bash_enabled',
      message: 'Shell access enabled — bash__run is now available to the model.'
    },
  ],
  async (row, env) => {
    const { page } = await openDialog(env, row.id);
    await page.check('#modal-form input[type="checkbox"]');
    await until(page, async () => (await dialogState(page)).msgType === 'success');
    const [saved] = await callsOf(page, 'save_app_settings');
    assert.equal(saved.settings[row.key], true);
    assert.equal((await dialogState(page)).msgBody, row.message);
  },
);

const MAIL_STORED = {
  status: { state: 'ready' },
  capabilities: { credentials: true },
  readiness: { state: 'ready' },
  auth: {
    config: {
      username: 'ada@korvan.test',
      imap_port: 1143,
      smtp_port: 1025,
      imap_security: 'start_tls',
      smtp_security: 'tls'
    }
  },
};

async function mailInputs(page) {
  return page.$$('#modal-form input, #modal-form select');
}

table(
  'mail form, refused before sending',
  [
    { name: 'port empty', imap: '', smtp: '1025', user: 'ada' },
    { name: 'port 0', imap: '0', smtp: '1025', user: 'ada' },
    { name: 'port 65536', imap: '1143', smtp: '65536', user: 'ada' },
    { name: 'port not whole', imap: '1143.5', smtp: '1025', user: 'ada' },
    { name: 'username blank', imap: '1143', smtp: '1025', user: '   ' },
  ],
  async (row, env) => {
    const { page } = await openDialog(env, 'korvan_mail', {
      get_tool_registry: { resolve: [manifest('korvan_mail')] },
    });
    const [, user, , imap, , smtp] = await mailInputs(page);
    await user.fill(row.user);
    await imap.fill(row.imap);
    await smtp.fill(row.smtp);
    await page.click('#modal-primary');
    await settled(page);
    assert.deepEqual(await callsOf(page, 'connect_connector'), []);
    const state = await dialogState(page);
    assert.deepEqual([state.primary, state.msgBody], ['Connect', 'Enter a username and valid IMAP and SMTP ports.']);
  },
);

test('mail form: defaults, stored password kept with an empty one, exact payload, "Connected."', async (env) => {
  const fresh = await openDialog(env, 'korvan_mail', { get_tool_registry: { resolve: [manifest('korvan_mail')] } });
  const defaults = await fresh.page.$$eval('#modal-form input, #modal-form select',
    (nodes) => nodes.map((node) => [node.value, node.type, node.placeholder || '', node.disabled]));
  assert.deepEqual(defaults, [
    ['127.0.0.1', 'text', '', true],
    ['', 'text', '', false],
    ['', 'password', 'Password shown by Bridge', false],
    ['1143', 'number', '', false],
    ['start_tls', 'select-one', '', false],
    ['1025', 'number', '', false],
    ['tls', 'select-one', '', false],
  ]);

  const { page } = await openDialog(env, 'korvan_mail', {
    get_tool_registry: { resolve: [manifest('korvan_mail', MAIL_STORED)] },
  });
  assert.equal(
    await page.getAttribute('#modal-form input[type="password"]', 'placeholder'), 'Stored — leave blank to keep');
  assert.equal((await dialogState(page)).primary, 'Save and test');
  await page.selectOption('#modal-form select >> nth=1', 'start_tls');
  await page.click('#modal-primary');
  await until(page, async () => (await dialogState(page)).msgBody === 'Connected.');
  assert.deepEqual(await callsOf(page, 'connect_connector'), [{
    connectorId: 'korvan_mail',
    credentials: {
      username: 'ada@korvan.test',
      password: '',
      imap_port: 1143,
      smtp_port: 1025,
      imap_security: 'start_tls',
      smtp_security: 'start_tls',
    },
  }]);
});

test('mail form: a failed test shows the error; disconnect asks first', async (env) => {
  const { page, dialogs } = await openDialog(env, 'korvan_mail', {
    get_tool_registry: { resolve: [manifest('korvan_mail', MAIL_STORED)] },
    connect_connector: { reject: 'IMAP login failed: Invalid credentials' },
  },
    { confirmAnswers: [false] });
  await page.click('#modal-primary');
  await until(page, async () => (await dialogState(page)).msgType === 'error');
  assert.equal((await dialogState(page)).msgBody, 'IMAP login failed: Invalid credentials');
  await page.click('#modal-disconnect');
  await settled(page);
  assert.deepEqual(dialogs,
    [{ type: 'confirm', message: 'Disconnect Korvan Mail and delete its saved Bridge settings and password?' }]);
  assert.deepEqual(await callsOf(page, 'disconnect_connector'), []);
});

test('luminance form: hidden groups, all five fields sent, instance required', async (env) => {
  const { page } = await openDialog(env, 'luminance', {
    get_tool_registry: {
      resolve: [manifest('luminance', {
        auth: { config: { instance_url: 'https://acme.app.luminance.com', auth: 'client_credentials' } },
      })]
    },
  });
  const visibleLabels = () => page.$$eval('#modal-form .form-field',
    (nodes) => nodes.filter((node) => node.offsetParent !== null).map((node) => node.firstChild.textContent));
  assert.deepEqual(await visibleLabels(), ['Instance', 'Sign in with', 'Client ID', 'Client Secret']);
  assert.equal(await page.getAttribute('#modal-form input[type="password"] >> nth=0', 'placeholder'),
    'Stored — leave blank to keep');
  await page.fill('#modal-form input[type="text"] >> nth=1', 'typed-id');
  await page.selectOption('#modal-form select', 'access_token');
  assert.deepEqual(await visibleLabels(), ['Instance', 'Sign in with', 'Access token']);
  assert.equal(await page.getAttribute('#modal-form input[type="password"] >> nth=1', 'placeholder'), 'Access token');
  await page.fill('#modal-form input[type="password"] >> nth=1', 'tok-123');
  await page.click('#modal-primary');
  await until(page, async () => (await callsOf(page, 'connect_connector')).length === 1);
  assert.deepEqual(await callsOf(page, 'connect_connector'), [{
    connectorId: 'luminance',
    credentials: {
      instance: 'https://acme.app.luminance.com',
      auth: 'access_token',
      client_id: 'typed-id',
      client_secret: '',
      access_token: 'tok-123',
    },
  }]);

  await page.fill('#modal-form input[type="text"] >> nth=0', '  ');
  await page.click('#modal-primary');
  await settled(page);
  assert.equal((await dialogState(page)).msgBody, 'Enter your Luminance instance.');
  assert.equal((await callsOf(page, 'connect_connector')).length, 1);
});
