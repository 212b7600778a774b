// The settings page's test fixture: opens dist/settings.html on the loopback server with scripted answers of the
// commands it calls, records the browser's alerts and confirmations, and reads what the page shows.

import {openPage, settleMicrotasks, stubCalls} from './harness.mjs';

// Answers of a signed-in account with stored settings and an empty connector list; a test overrides any of them.
export const SIGNED_IN_REPLIES = {
  is_account_signed_in: {resolve: true},
  get_app_settings: {
    resolve: {
      search_shortcut: 'Ctrl+Shift+Space',
      search_shortcut_enabled: true,
      launch_at_startup: false,
      filesystem_allowed_roots: ['/home/ada/notes'],
      filesystem_write_enabled: false,
      bash_enabled: false,
      settings_hotkey_enabled: true,
    },
  },
  get_desktop_feature_flags: {resolve: {experimentalConnectors: false}},
  get_tool_registry: {resolve: []},
  list_mcp_servers: {resolve: []},
  is_secure_storage_available: {resolve: true},
  take_pending_settings_tab: {resolve: null},
};

// A manifest of `get_tool_registry` with the fields the page reads.
export function manifest(id, fields = {}) {
  return Object.assign({
    id,
    display_name: id,
    status: { state: 'not_ready', reason: 'Not connected yet' },
    activity: { state: 'untried' },
    tools: [],
    always_allowed: [],
    capabilities: { credentials: false },
    readiness: { state: 'not_ready' },
    auth: {},
  },
    fields);
}

// Opens the page; `dialogs` answers the browser's confirmations in order (true accepts; default accept) and
// collects every alert and confirmation as { type, message }.
export async function openSettings(env, replies = {}, options = {}) {
  const stub = { replies: Object.assign({}, SIGNED_IN_REPLIES, replies) };
  const opened = await openPage(env, env.server.local('/settings.html'), Object.assign({ stub }, options));
  const dialogs = [];
  const answers = (options.confirmAnswers || []).slice();
  opened.page.on('dialog', (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() === 'confirm' && answers.length > 0 && answers.shift() === false) {
      dialog.dismiss().catch(() => {});
    } else {
      dialog.accept().catch(() => {});
    }
  });
  await started(opened.page);
  return Object.assign(opened, { dialogs });
}

// Waits until start-up has asked for the pending target (its last command) and every queued reaction ran.
export async function started(page) {
  await page.waitForFunction(() => window.__stub.calls.some((call) => call.cmd === 'take_pending_settings_tab'));
  await settled(page);
}

export async function settled(page) {
  for (let round = 0; round < 5; round += 1) {
    await settleMicrotasks(page);
  }
}

// The calls of `cmd` (their arguments), or of every command but the start-up reads when `cmd` is absent.
export async function callsOf(page, cmd) {
  return (await stubCalls(page)).filter((call) => call.cmd === cmd).map((call) => call.args);
}

// What the open dialog shows.
export function dialogState(page) {
  return page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    const msg = document.getElementById('modal-msg');
    const details = msg.querySelector('details pre');
    return {
      open: shown('connector-modal'),
      title: document.getElementById('modal-title').textContent,
      status: document.getElementById('modal-status-text').textContent,
      dot: document.getElementById('modal-status-dot').className,
      msgType: msg.classList.contains('hidden') ? null : msg.className.replace('modal-msg', '').trim(),
      msgTitle: msg.querySelector('.msg-title') ? msg.querySelector('.msg-title').textContent : null,
      msgBody: msg.querySelector('.msg-body') ? msg.querySelector('.msg-body').textContent : msg.textContent,
      details: details ? details.textContent : null,
      primary: document.getElementById('modal-primary').textContent,
      primaryDisabled: document.getElementById('modal-primary').disabled,
      disconnect: shown('modal-disconnect') ? document.getElementById('modal-disconnect').textContent : null,
    };
  });
}

// Lets the page run until `probe` (a test-side check) holds; fails after a bounded number of rounds.
export async function until(page, probe) {
  for (let round = 0; round < 200; round += 1) {
    if (await probe()) {
      return;
    }
    await settleMicrotasks(page);
  }
  throw new Error('the page did not get there: ' + probe.toString());
}

// Opens the page and the dialog of `connectorId` from its card on the Connectors tab.
export async function openConnectorDialog(env, connectorId, replies = {}, options = {}) {
  const opened = await openSettings(env, replies, options);
  await opened.page.click('.nav-item[data-tab="connectors"]');
  await opened.page.click(`.connector-card[data-connector-id="${connectorId}"]`);
  return opened;
}

// Fills the dialog's form: `fields` by label text (inputs, text areas and lists), collapsed sections opened as a user
// would.
export async function fillForm(page, fields) {
  await page.evaluate(() => {
    for (const section of document.querySelectorAll('#modal-form details')) {
      section.open = true;
    }
  });
  for (const [label, value] of Object.entries(fields)) {
    const control = page.locator('#modal-form .form-field')
                      .filter({ has: page.locator(`.form-label:text-is("${label}")`) })
                      .locator('input, textarea, select');
    if (await control.evaluate((node) => node.tagName) === 'SELECT') {
      await control.selectOption(value);
    } else {
      await control.fill(value);
    }
  }
}
