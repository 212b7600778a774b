// Settings page, frame and General tab: structure under the local pages' policy, both themes, the signed-out page,
// the shortcut recorder, saving, targets, Escape and the reset.

import assert from 'node:assert/strict';
import {join} from 'node:path';
import {OUTPUT_DIR, table, test} from './harness.mjs';
import {callsOf, dialogState, manifest, openSettings, settled, until} from './settings_fixture.mjs';

test('settings page: structure, texts and no inline code; screenshots of both tabs, light and dark', async (env) => {
  for (const colorScheme of ['light', 'dark']) {
    const { page, console } = await openSettings(env, {
      get_tool_registry: { resolve: [manifest('filesystem', { status: { state: 'ready' } })] },
    },
      { colorScheme, viewport: { width: 1000, height: 720 } });
    const structure = await page.evaluate(() => ({
      title: document.title,
      head: [...document.head.querySelectorAll('link, script')].map((node) => node.outerHTML),
      lastScript: document.body.lastElementChild.getAttribute('src'),
      inline: document.querySelectorAll('style, [style], script:not([src])').length,
      theme: document.documentElement.dataset.theme,
      nav: [...document.querySelectorAll('.nav-item')].map((node) => node.textContent),
      back: document.getElementById('back-button').getAttribute('aria-label'),
      rows: [...document.querySelectorAll('#panel-general .setting-name')].map((node) => node.textContent),
      current: document.getElementById('shortcut-current').textContent,
      sidebar: getComputedStyle(document.querySelector('.sidebar')).width,
      background: getComputedStyle(document.body).backgroundColor,
    }));
    assert.deepEqual(structure, {
      title: 'Zelvo Settings',
      head: ['<link rel="stylesheet" href="styles/settings.css">', '<script src="scripts/theme.js"></script>'],
      lastScript: 'scripts/settings.js',
      inline: 0,
      theme: colorScheme,
      nav: ['General', 'Connectors'],
      back: 'Back to Zelvo',
      rows: ['Search shortcut', 'Settings shortcut', 'Launch at startup', 'Reset account configuration'],
      current: 'Ctrl+Shift+Space',
      sidebar: '232px',
      background: colorScheme === 'light' ? 'rgb(250, 250, 252)' : 'rgb(21, 19, 27)',
    },
      colorScheme);
    await page.screenshot({ path: join(OUTPUT_DIR, `settings-general-${colorScheme}.png`) });
    await page.click('.nav-item[data-tab="connectors"]');
    await page.screenshot({ path: join(OUTPUT_DIR, `settings-connectors-${colorScheme}.png`) });
    // Every resource loaded under the policy; nothing refused, nothing thrown.
    assert.deepEqual(console, [], colorScheme);
  }
});

test('settings page signed out: no Connectors tab, no connector target, no reset', async (env) => {
  const { page } = await openSettings(env, {
    is_account_signed_in: { resolve: false },
    take_pending_settings_tab: { resolve: 'connectors/luminance' },
  });
  const state = await page.evaluate(() => {
    const connectors = document.querySelector('.nav-item[data-tab="connectors"]');
    const reset = document.getElementById('reset-button');
    const hidden = (id) => document.getElementById(id).classList.contains('hidden');
    return {
      connectors: { disabled: connectors.disabled, title: connectors.title },
      active: document.querySelector('.nav-item.active').dataset.tab,
      reset: { disabled: reset.disabled, title: reset.title },
      note: hidden('signed-out-note'),
      list: hidden('connector-list'),
      card: hidden('custom-server-card'),
      search: hidden('connector-search-bar'),
      modal: hidden('connector-modal'),
    };
  });
  assert.deepEqual(state, {
    connectors: { disabled: true, title: 'Sign in to configure connectors' },
    active: 'general',
    reset: { disabled: true, title: 'Sign in to reset account configuration' },
    note: false,
    list: true,
    card: true,
    search: true,
    modal: true,
  });
  assert.deepEqual(await callsOf(page, 'get_tool_registry'), []);
  await page.click('.nav-item[data-tab="connectors"]', { force: true });
  assert.equal(await page.evaluate(() => document.querySelector('.nav-item.active').dataset.tab), 'general');
});

// Each step is a key action and the box's text after it.
table(
  'settings page, shortcut recorder',
  [
    {
      name: 'Control, then Shift, then K',
      steps: [['down', 'Control', 'Ctrl+…'], ['down', 'Shift', 'Ctrl+Shift+…'], ['press', 'KeyK', 'Ctrl+Shift+K']],
    },
    {
      name: 'releasing a modifier updates the pending text',
      steps: [
        ['down', 'Control', 'Ctrl+…'], ['down', 'Alt', 'Ctrl+Alt+…'], ['up', 'Control', 'Alt+…'],
        ['up', 'Alt', 'Press keys…'], ['press', 'F5', 'F5']
      ],
    },
    {
      name: 'digits lose "Digit"; Super after Shift',
      steps: [['down', 'Meta', 'Super+…'], ['down', 'Shift', 'Shift+Super+…'], ['press', 'Digit1', 'Shift+Super+1']],
    },
    {
      name: 'Space and arrows keep their code',
      steps: [
        ['press', 'Control+Space', 'Ctrl+Space'], ['click', null, 'Press keys…'],
        ['press', 'Alt+ArrowUp', 'Alt+ArrowUp']
      ],
    },
    {
      name: 'Escape restores the text from before the recording',
      steps: [
        ['press', 'Control+KeyJ', 'Ctrl+J'], ['click', null, 'Press keys…'], ['down', 'Alt', 'Alt+…'],
        ['press', 'Escape', 'Ctrl+J']
      ],
    },
    {
      name: 'disabling the shortcut cancels the recording',
      steps: [['down', 'Control', 'Ctrl+…'], ['uncheck', null, '']],
      disabled: true,
    },
  ],
  async (row, env) => {
    const { page } = await openSettings(env);
    await page.click('#shortcut-input');
    assert.equal(await page.inputValue('#shortcut-input'), 'Press keys…');
    for (const [index, [action, key, expected]] of row.steps.entries()) {
      if (action === 'uncheck') {
        await page.uncheck('#search-shortcut-enabled');
      } else if (action === 'click') {
        await page.click('#shortcut-input');
      } else {
        await page.keyboard[action](key);
      }
      assert.equal(await page.inputValue('#shortcut-input'), expected, `step ${index + 1}`);
    }
    for (const modifier of ['Control', 'Shift', 'Alt', 'Meta']) {
      await page.keyboard.up(modifier);
    }
    // Keys after the recording are not taken: Escape now leaves the page (or is ignored when a test ends there).
    assert.equal(await page.isDisabled('#shortcut-input'), !!row.disabled);
    assert.equal(await page.isDisabled('#shortcut-reset'), !!row.disabled);
    assert.deepEqual(await callsOf(page, 'close_settings_window'), []);
  },
);

// Save: the exact settings object sent, then the window closed; "Current:" shows what was saved.
table(
  'settings page, save',
  [
    {
      name: 'Reset then Save keeps the stored shortcut',
      act: async (page) => {
        await page.click('#shortcut-input');
        await page.keyboard.press('Control+KeyK');
        await page.click('#shortcut-reset');
      },
      shortcut: 'Ctrl+Shift+Space',
      enabled: true,
    },
    {
      name: 'a recorded shortcut is saved as recorded',
      act: async (page) => {
        await page.click('#shortcut-input');
        await page.keyboard.press('Control+Alt+KeyJ');
      },
      shortcut: 'Ctrl+Alt+J',
      enabled: true,
    },
    {
      name: 'the shortcut disabled sends false and the stored shortcut',
      act: async (page) => {
        await page.uncheck('#search-shortcut-enabled');
        await page.check('#launch-at-startup');
        await page.uncheck('#settings-hotkey-enabled');
      },
      shortcut: 'Ctrl+Shift+Space',
      enabled: false,
      launch: true,
      hotkey: false,
    },
  ],
  async (row, env) => {
    const { page, dialogs } = await openSettings(env);
    await row.act(page);
    await page.click('#save-button');
    await page.waitForFunction(() => window.__stub.calls.some((call) => call.cmd === 'close_settings_window'));
    const [sent] = await callsOf(page, 'save_app_settings');
    assert.deepEqual(Object.keys(sent.settings), [
      'search_shortcut', 'search_shortcut_enabled', 'launch_at_startup', 'filesystem_allowed_roots',
      'filesystem_write_enabled', 'bash_enabled', 'settings_hotkey_enabled'
    ]);
    assert.deepEqual(sent.settings, {
      search_shortcut: row.shortcut,
      search_shortcut_enabled: row.enabled,
      launch_at_startup: !!row.launch,
      filesystem_allowed_roots: ['/home/ada/notes'],
      filesystem_write_enabled: false,
      bash_enabled: false,
      settings_hotkey_enabled: row.hotkey !== false,
    });
    assert.equal(await page.textContent('#shortcut-current'), row.shortcut);
    assert.equal(await page.inputValue('#shortcut-input'), '');
    assert.deepEqual(dialogs, []);
  },
);

table(
  'settings page, save fails',
  [
    { name: 'saving refused', replies: { save_app_settings: { reject: 'disk full' } }, closes: false },
    { name: 'closing refused', replies: { close_settings_window: { reject: 'no window' } }, closes: true },
  ],
  async (row, env) => {
    const { page, dialogs } = await openSettings(env, row.replies);
    await page.click('#save-button');
    await until(page, () => dialogs.length > 0);
    const reason = row.closes ? 'no window' : 'disk full';
    assert.deepEqual(dialogs, [{ type: 'alert', message: 'Failed to save: ' + reason }]);
    assert.equal((await callsOf(page, 'close_settings_window')).length, row.closes ? 1 : 0);
  },
);

test('settings target event opens a connector dialog; Escape closes it, a second Escape leaves', async (env) => {
  const { page } = await openSettings(env, {
    get_tool_registry: { resolve: [manifest('luminance')] },
  });
  await page.evaluate(() => window.__stub.emit('settings:show-tab', 'connectors/luminance'));
  await settled(page);
  assert.equal(await page.evaluate(() => document.querySelector('.nav-item.active').dataset.tab), 'connectors');
  assert.deepEqual(
    (({ open, title }) => ({ open, title }))(await dialogState(page)), { open: true, title: 'Luminance' });
  await page.keyboard.press('Escape');
  assert.equal((await dialogState(page)).open, false);
  assert.deepEqual(await callsOf(page, 'close_settings_window'), []);
  await page.keyboard.press('Escape');
  await settled(page);
  assert.deepEqual(await callsOf(page, 'close_settings_window'), [{}]);
  // A target naming a tab only, and one naming no listed connector: the tab, no dialog.
  await page.evaluate(() => window.__stub.emit('settings:show-tab', 'general'));
  assert.equal(await page.evaluate(() => document.querySelector('.nav-item.active').dataset.tab), 'general');
  await page.evaluate(() => window.__stub.emit('settings:show-tab', 'connectors/nope'));
  assert.equal(await page.evaluate(() => document.querySelector('.nav-item.active').dataset.tab), 'connectors');
  assert.equal((await dialogState(page)).open, false);
});

test('settings page, reset: one request at a time, a failure alerted, the signed-in state read again', async (env) => {
  const { page, dialogs } = await openSettings(env, { reset_local_configuration: 'hold' });
  await page.click('#reset-button');
  assert.equal(await page.isDisabled('#reset-button'), true);
  await page.click('#reset-button', { force: true });
  assert.equal((await callsOf(page, 'reset_local_configuration')).length, 1);
  const before = (await callsOf(page, 'is_account_signed_in')).length;
  await page.evaluate(() => window.__stub.settle(0, false, 'Reset was declined'));
  await page.waitForFunction(() => !document.getElementById('reset-button').disabled);
  assert.deepEqual(dialogs, [{ type: 'alert', message: 'Failed to reset local configuration: Reset was declined' }]);
  assert.equal((await callsOf(page, 'is_account_signed_in')).length, before + 1);
});
