// A new user's way through tool servers in the real program, with the secret store for real (a keyring of the
// journey's own). The journey's web application (journey_web_app.py) signs in the way the hosted one does, so the
// account-identity bridge reports the account; its page then adds a local server (server-everything over stdio)
// and an OAuth server (tests/peers/oauth_mcp_server.mjs) with "save_mcp_server", connects both through
// ZelvoConnectors (the OAuth sign-in goes through the program's `xdg-open`, here a fake browser on PATH that follows
// the URL into the program's loopback listener), lists their tools, calls echo on each as the web application's
// model would, renames the OAuth server (it stays signed in), and removes both: nothing is left in the list, the
// registry, the bridge's tool list, the secret store, the tool cache or the connector state. Tool approvals are
// answered by the page through the bridge; the "added" and "removed" telemetry of the two commands is checked.
// Usage: node tool_servers_journey.mjs <zelvo-desktop test harness (desktop_harness.cpp)>

import {createHash} from 'node:crypto';
import {chmodSync, existsSync, readdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {journey, TESTS_DIR} from './driver.mjs';

const ACCOUNT = 'journey-user';
const BUSY = 'A connection or configuration change is already in progress for this connector';

journey(async (t) => {
  const home = t.home();
  const [port] = await t.started(
    process.execPath, [join(TESTS_DIR, 'peers', 'oauth_mcp_server.mjs')], { ready: /^listening (\d+)$/});
  const oauth = `http://127.0.0.1:${port}`;
  // The user's browser: it records each URL the program opens and follows it, redirects included, as a browser
  // would (the authorization page answers at once with a redirect to the program's listener).
  const opened = join(home.root, 'opened');
  writeFileSync(join(home.bin, 'xdg-open'), `#!/bin/sh
printf '%s\\n' "$1" >>'${opened}'
exec curl -sS -L -o /dev/null --max-time 30 "$1" 2>>'${join(home.root, 'browser.log')}'
`);
  chmodSync(join(home.bin, 'xdg-open'), 0o755);
  const openedLines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

  const display = await t.display();
  const webApp = await t.webApp('journey_web_app.py', ACCOUNT);
  const program = await t.start({ display, webApp, home, bus: await t.keyring() });
  const page = await program.page((url) => url.startsWith(`${webApp}/`));

  // check(what, predicate, value): predicate holds for value (a throw counts as not holding); otherwise a failure
  // is reported with the start of the value. Returns whether it held, so that a step the rest depends on can end
  // the journey.
  const check = (what, predicate, value) => {
    let held = false;
    try {
      held = !!predicate(value);
    } catch (_) {
    }
    return t.check(what, held, `${predicate} does not hold for ${JSON.stringify(value)?.slice(0, 800)}`);
  };
  const isNull = (got) => got.ok === null && Object.keys(got).length === 1;
  // A call of the page, tried again while the connector's background warm-up (started when the account's
  // connectors were built) still holds the connector's one operation, as a user would try again.
  const settleRetried = (fn, ...args) => t.until('the connector operation', async () => {
    const got = await page.settle(fn, ...args);
    return got.error === BUSY ? null : got;
  });
  // A command of the page interface, as the web application calls it.
  const invoke = (command, args) =>
    settleRetried((command, args) => window.__ZELVO__.invoke(command, args), command, args);
  const connect = (id) => settleRetried((id) => window.ZelvoConnectors.connectConnector(id), id);
  const registry = () => invoke('get_tool_registry', {});
  // The model's tool call of name with the argument object args, run by the web application through the bridge;
  // the tool message's content.
  const modelCall = async (name, args) => {
    const got =
      await page.settle((name, args) => window.ZelvoConnectors.executeToolCall(
                          { id: 'call-1', type: 'function', function: { name, arguments: JSON.stringify(args) } }),
        name, args);
    return got.ok ?? got;
  };
  // Waits until fn's value (in the page) is expected, as JSON.
  const waitForPage = async (what, fn, expected) => {
    const wanted = JSON.stringify(expected);
    await page.waitFor(`JSON.stringify((${fn})()) === ${JSON.stringify(wanted)}`)
      .catch(async () => t.fail(`${what}: expected ${wanted}, saw ${JSON.stringify(await page.evaluate(fn))}`));
  };
  // The tool-server tools the bridge offers the web application's model now, as it keeps them up to date itself.
  const offered = () => window.ZelvoConnectors.getAvailableTools()
                          .map((tool) => tool.name)
                          .filter((name) => name.startsWith('mcp-'))
                          .filter((name) => name.endsWith('__echo'))
                          .sort();

  // Every file of the secret store below the program's data folder, and the account's folder below its
  // configuration. The program may replace a file while they are looked at: what is gone is not there.
  const below = (dir) => {
    let entries = [];
    try {
      entries = readdirSync(dir, { withFileTypes: true });
    } catch (_) {
    }
    return entries.flatMap((entry) => {
      const path = join(dir, entry.name);
      return entry.isDirectory() ? [{ path, folder: true }, ...below(path)] : [{ path, folder: false }];
    });
  };
  const filesBelow = (dir) => below(dir).filter((entry) => !entry.folder).map((entry) => entry.path);
  const secretFiles = () => filesBelow(home.data).filter((file) => file.includes('/secrets/'));
  const secretFile = (name) =>
    secretFiles().find((file) => file.endsWith('/' + createHash('sha256').update(name).digest('hex')));
  const accountDir = () =>
    below(home.config).find((entry) => entry.folder && entry.path.endsWith(`/accounts/${ACCOUNT}`))?.path;
  const holds = (file, text) => {
    try {
      return readFileSync(file).includes(text);
    } catch (_) {
      return false;
    }
  };
  const connectorState = (dir) => JSON.parse(readFileSync(join(dir, 'connector_state.json'), 'utf8'));

  // Sign-in: the page stores its session and goes to its signed-in address; the bridge reports the account.
  await page
    .waitFor(() => location.pathname === '/u/0/' &&
        window.__ZELVO__.invoke('is_account_signed_in', {}).then((signedIn) => signedIn === true))
    .catch((error) => {
      throw new Error(`sign-in: the account was not reported (${error.message})`);
    });

  // 1–2. Both servers are added.
  const everything = {
    id: 'everything',
    display_name: 'Everything',
    transport: 'stdio',
    command: process.execPath,
    args: [join(TESTS_DIR, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js'), 'stdio'],
    env: {},
    secret_env: []
  };
  const remote = {
    id: 'remote',
    display_name: 'Remote',
    transport: 'http',
    url: `${oauth}/mcp`,
    auth: { type: 'oauth' },
    request_headers: {}
  };
  if (!check('save of the local server', isNull, await invoke('save_mcp_server', { server: everything }))) {
    return;
  }
  if (!check('save of the OAuth server', isNull, await invoke('save_mcp_server', { server: remote }))) {
    return;
  }
  check('the list after both saves',
    (got) => JSON.stringify(got.ok.map((server) => [server.id, server.display_name, server.transport])) ===
      JSON.stringify([['everything', 'Everything', 'stdio'], ['remote', 'Remote', 'http']]),
    await invoke('list_mcp_servers', {}));

  // 3. Connected through the bridge: the local server starts; the OAuth server sends the user to the browser.
  if (!check('connect of the local server', isNull, await connect('mcp-everything'))) {
    return;
  }
  if (!check('connect of the OAuth server', isNull, await connect('mcp-remote'))) {
    return;
  }
  check('the browser: one authorization URL of the OAuth server',
    (lines) => lines.length === 1 && lines[0].startsWith(`${oauth}/authorize?`) &&
      lines[0].includes('redirect_uri=http%3A%2F%2F127.0.0.1%3A'),
    openedLines());

  // The tokens are stored, encrypted: the access token the server saw is in no file of the program.
  const record = secretFile('mcp-remote');
  t.check('the OAuth sign-in: stored credentials', record);
  t.check('the OAuth sign-in: a binding stored', secretFile('mcp-remote:binding'));
  const seen = await (await fetch(`${oauth}/log`)).json();
  const token = seen.map((entry) => entry.mcp)
                  .filter((mcp) => mcp?.startsWith('Bearer '))
                  .map((mcp) => mcp.slice('Bearer '.length))
                  .pop();
  if (t.check('the OAuth server saw a bearer token', token)) {
    const files = [...filesBelow(home.config), ...filesBelow(home.data)];
    t.check('the access token is stored in clear', !files.some((file) => holds(file, token)));
  }
  if (record) {
    const stored = readFileSync(record, 'utf8');
    t.check('the stored credentials are not encrypted',
      !stored.includes('access_token') && !stored.includes('refresh_token'));
  }

  // Their tools, as the registry and the bridge list them.
  check('the registry after connecting',
    (got) => JSON.stringify(got.ok.filter((connector) => connector.id.startsWith('mcp-')).map((connector) => ({
      id: connector.id,
      status: connector.status.state,
      echo: connector.tools.map((tool) => tool.name).includes('echo')
    }))) ===
      JSON.stringify(
        [{ id: 'mcp-everything', status: 'ready', echo: true }, { id: 'mcp-remote', status: 'ready', echo: true }]),
    await registry());
  await waitForPage("the bridge's tools after connecting", offered, ['mcp-everything__echo', 'mcp-remote__echo']);

  // Each server's echo, called as the web application's model would.
  check('echo on the local server', (got) => got.fileTransfer.content[0].text === 'Echo: hello from the page',
    await modelCall('mcp-everything__echo', { message: 'hello from the page' }));
  check('echo on the OAuth server', (got) => got.fileTransfer.content[0].text === 'Echo: signed in',
    await modelCall('mcp-remote__echo', { message: 'signed in' }));
  const approvals = await page.evaluate(() => window.journeyApprovals);
  check('the approvals the page answered',
    (got) =>
      got.every((approval) => approval.startsWith('mcp-everything/echo#') || approval.startsWith('mcp-remote/echo#')),
    approvals);
  console.log(`approvals answered by the page: ${JSON.stringify(approvals)}`);

  // 4. A new display name keeps the sign-in: still ready, still callable, no second trip to the browser.
  t.equal('the connector telemetry after the saves', await page.evaluate(() => window.journeyTelemetry),
    ['added/mcp', 'added/mcp']);
  check('rename of the OAuth server', isNull,
    await invoke('save_mcp_server', { server: {...remote, display_name: 'Remote, renamed' } }));
  check('the list after the rename',
    (got) =>
      JSON.stringify(got.ok.map((server) => server.display_name)) === JSON.stringify(['Everything', 'Remote, renamed']),
    await invoke('list_mcp_servers', {}));
  t.check('the rename kept the stored sign-in', secretFile('mcp-remote'));
  check("the renamed server's status",
    (got) => JSON.stringify(got.ok.filter((connector) => connector.id === 'mcp-remote')
                              .map((connector) => [connector.display_name, connector.status.state])) ===
      JSON.stringify([['Remote, renamed', 'ready']]),
    await registry());
  check('echo after the rename', (got) => got.fileTransfer.content[0].text === 'Echo: still signed in',
    await modelCall('mcp-remote__echo', { message: 'still signed in' }));
  t.equal('the rename did not send the user to the browser again', openedLines().length, 1);

  // Removal leaves nothing: the list, the registry, the secrets, the tool cache and the connector state.
  const dir = accountDir();
  const cache = (server) => join(dir ?? 'no account folder', 'mcp_tools', `${server}.json`);
  t.check('the tool cache: a file per server', existsSync(cache('everything')) && existsSync(cache('remote')),
    `expected both in ${dir ?? 'no account folder'}/mcp_tools`);
  check('the connector state before removal',
    (state) => state.succeeded_once.includes('mcp-everything') && state.succeeded_once.includes('mcp-remote'),
    dir && existsSync(join(dir, 'connector_state.json')) ? connectorState(dir) : null);
  check('removal of the local server', isNull, await invoke('remove_mcp_server', { serverId: 'everything' }));
  check('removal of the OAuth server', isNull, await invoke('remove_mcp_server', { serverId: 'remote' }));
  t.equal('the list after removal', await invoke('list_mcp_servers', {}), { ok: [] });
  check('the registry after removal',
    (got) => got.ok.filter((connector) => connector.id.startsWith('mcp-')).length === 0, await registry());
  await waitForPage("the bridge's tools after removal", offered, []);
  await waitForPage(
    'the connector telemetry', () => window.journeyTelemetry, ['added/mcp', 'added/mcp', 'removed/mcp', 'removed/mcp']);
  t.equal('secrets left after removal', secretFiles(), []);
  t.check('tool cache files left after removal', !existsSync(cache('everything')) && !existsSync(cache('remote')));
  // The local server had no credentials to forget, so its disconnect fails before it drops the server from
  // "succeeded_once"; that one entry stays, as the removal's contract says (saving the id again clears it).
  check('the connector state after removal', (state) => JSON.stringify([
    ...state.disabled_connectors, ...Object.keys(state.tool_policies), ...Object.keys(state.approved_tools),
    ...Object.keys(state.always_allowed), ...state.succeeded_once
  ].filter((id) => id.startsWith('mcp-'))) === JSON.stringify(['mcp-everything']),
    dir && existsSync(join(dir, 'connector_state.json')) ? connectorState(dir) : null);

  await program.stop();
  if (!t.failed) {
    console.log('tool servers: a local and an OAuth server added, connected, called, renamed and removed');
  }
});
