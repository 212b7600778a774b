// Settings page only: how each featured tool server is set up (its preset), merged over its catalogue entry by
// `presetOf`. Never part of the connector catalogue, which the web application receives.
//
// Kinds (`auth`): none (no credentials: a public server, the local Figma app or a local command), public (OAuth with
// a client id registered in advance), dcr (OAuth with dynamic client registration), confidential (OAuth with a
// client built into the page), byo (OAuth with an app the user registers), headers (secret request headers typed by
// the user).

import {CATALOG_BY_ID} from '../../shared/connector-catalog.js';

// PLACEHOLDERS. Values nobody has settled yet: the vendors' domain suffixes, resource addresses and the registered
// OAuth clients. Each is marked by the reserved ".invalid" domain or the word "placeholder", so nothing here can
// reach a real service by accident; replace them together when the values are settled. None of them is secret, and
// none of them is an endpoint: the program vets a featured server by the catalogue's endpoints only.
export const ZENDESK_DOMAIN = 'zendesk.placeholder.invalid';
export const GRAFANA_CLOUD_DOMAIN = 'grafana-cloud.placeholder.invalid';
const SNOWFLAKE_ACCOUNT_DOMAIN = 'snowflake.placeholder.invalid';
const DATABRICKS_WORKSPACE_DOMAINS =
  ['aws.databricks.placeholder.invalid', 'gcp.databricks.placeholder.invalid', 'azure.databricks.placeholder.invalid'];
const SLACK_MCP_RESOURCE = 'https://slack-resource.placeholder.invalid';
const SLACK_CLIENT_ID = 'placeholder-slack-client-id';
const ASANA_MCP_RESOURCE = 'https://asana-resource.placeholder.invalid';
const GOOGLE_OAUTH_CLIENT = {
  client_id: 'placeholder-google-desktop-client-id',
  client_secret: 'placeholder-google-desktop-client-secret',
};
// The set-up cards' links (documentation pages, not endpoints).
export const ZENDESK_SERVER_PAGE = 'https://www.npmjs.com/package/@fruggr/zendesk-mcp-server';
export const FIGMA_DESKTOP_SERVER_PAGE = 'https://help.figma.com/';
export const GRAFANA_SERVER_PAGE = 'https://github.com/grafana/mcp-grafana';

const GOOGLE_AUTHORIZE_PARAMS = {
  access_type: 'offline',
  prompt: 'consent'
};
const BYO_REDIRECTS = 'http://127.0.0.1:9876/callback, :9877/callback and :9878/callback';

// Address rules of the typed URLs. Each takes the text as typed and gives the URL to save, or null.

export function parseUrl(text) {
  try {
    return new URL(text);
  } catch (error) {
    return null;
  }
}

export function hostUnder(hostname, domain) {
  return hostname.endsWith('.' + domain);
}

function snowflakeMcpUrl(text) {
  const url = parseUrl(String(text).trim());
  if (!url || url.protocol !== 'https:' || !hostUnder(url.hostname, SNOWFLAKE_ACCOUNT_DOMAIN)) {
    return null;
  }
  const path = /^\/api\/v2\/databases\/[^/]+\/schemas\/[^/]+\/mcp-servers\/[^/]+\/?$/i;
  return path.test(url.pathname) ? url.origin + url.pathname.replace(/\/$/, '') : null;
}

function databricksMcpUrl(text) {
  let typed = String(text).trim();
  if (!/^https?:\/\//i.test(typed)) {
    typed = 'https://' + typed;
  }
  const url = parseUrl(typed);
  if (!url || url.protocol !== 'https:' ||
    !DATABRICKS_WORKSPACE_DOMAINS.some((domain) => hostUnder(url.hostname, domain))) {
    return null;
  }
  return url.origin + '/ai-gateway/mcp-services/system.ai.dbsql';
}

// The endpoint of a featured HTTP server whose address is not known to this program, typed by the user: any https
// address. Such a server is saved as an ordinary one (its URL is no catalogue endpoint, so the program does not
// vet it).
function typedServerUrl(text) {
  const typed = String(text).trim();
  const url = parseUrl(typed);
  return url && url.protocol === 'https:' && url.hostname !== '' ? typed : null;
}

export function zendeskSubdomain(text) {
  let name = String(text).trim().toLowerCase().replace(/^https?:\/\//, '');
  const slash = name.indexOf('/');
  if (slash >= 0) {
    name = name.slice(0, slash);
  }
  if (name.endsWith('.' + ZENDESK_DOMAIN)) {
    name = name.slice(0, -(ZENDESK_DOMAIN.length + 1));
  }
  return /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(name) ? name : null;
}

// The URL inputs: `rule` reads the text, `shown` maps a saved URL back into the box.
const SNOWFLAKE_URL_INPUT = {
  label: 'MCP server URL',
  placeholder:
    `https://<account>.${SNOWFLAKE_ACCOUNT_DOMAIN}/api/v2/databases/<db>/schemas/<schema>/mcp-servers/<name>`,
  hint: 'Create an MCP server in Snowflake, then paste its URL. Use a token for a role limited to that server.',
  rule: snowflakeMcpUrl,
  shown: (url) => url,
};
const DATABRICKS_URL_INPUT = {
  label: 'Workspace URL',
  placeholder: `https://adb-1234567890123456.7.${DATABRICKS_WORKSPACE_DOMAINS[2]}`,
  hint: 'Uses the Databricks SQL MCP server of your workspace.',
  rule: databricksMcpUrl,
  shown: (url) => {
    const parsed = parseUrl(url);
    return parsed ? parsed.origin : url;
  },
};
const TYPED_URL_INPUT = {
  label: 'Server address',
  placeholder: 'https://mcp.example.com/mcp',
  hint: 'The https address of this service’s MCP server.',
  rule: typedServerUrl,
  shown: (url) => url,
};

const MCP_SETUP = {
  'chrome-devtools': { auth: 'none', transport: 'stdio' },
  slack: {
    auth: 'public',
    scopes: [
      'canvases:read', 'canvases:write', 'channels:history', 'channels:read', 'channels:write', 'chat:write',
      'emoji:read', 'files:read', 'files:write', 'groups:history', 'groups:read', 'groups:write', 'im:history',
      'im:read', 'im:write', 'mpim:history', 'mpim:read', 'mpim:write', 'reactions:read', 'reactions:write',
      'search:read.files', 'search:read.im', 'search:read.mpim', 'search:read.private', 'search:read.public',
      'search:read.users', 'users:read', 'users:read.email'
    ],
    resource: SLACK_MCP_RESOURCE,
    client_id: SLACK_CLIENT_ID,
  },
  atlassian: {
    auth: 'dcr',
    scopes: [
      'read:me', 'read:account', 'offline_access', 'read:jira:agent-interface', 'write:jira:agent-interface',
      'search:jira:agent-interface', 'read:confluence:agent-interface', 'write:confluence:agent-interface',
      'search:confluence:agent-interface', 'search:rovo:agent-interface'
    ],
  },
  dropbox: { auth: 'dcr', authorize_params: { token_access_type: 'offline' } },
  'google-drive': {
    auth: 'confidential',
    scopes: ['https://www.googleapis.com/auth/drive'],
    client_id: GOOGLE_OAUTH_CLIENT.client_id,
    client_secret: GOOGLE_OAUTH_CLIENT.client_secret,
    authorize_params: GOOGLE_AUTHORIZE_PARAMS,
  },
  polixis: {
    auth: 'headers',
    headers: [
      { name: 'Authorization', prefix: 'Bearer ', label: 'Bearer token' },
      { name: 'x-api-key', prefix: '', label: 'API key' },
    ],
  },
  greenhouse: { auth: 'dcr' },
  figma: {
    auth: 'none',
    connectHint: 'Connecting to the Figma desktop app… If Connect fails, press Cmd+K (Ctrl+K on Windows) in a Figma ' +
      'Design file and run “Enable desktop MCP server”.',
  },
  zendesk: {
    auth: 'none',
    transport: 'stdio',
    subdomain: true,
    connectHint:
      'Starting the local Zendesk MCP server… Sign in in your browser the first time you use a Zendesk tool.',
  },
  grafana: { auth: 'dcr', grafana: true },
  linear: { auth: 'dcr' },
  granola: { auth: 'dcr' },
  'wispr-flow': { auth: 'dcr' },
  brandfetch: { auth: 'dcr' },
  asana: {
    auth: 'byo',
    resource: ASANA_MCP_RESOURCE,
    hint: 'Asana needs an MCP app of your own. In the Asana developer console, create an MCP app with the redirect ' +
      `URLs ${BYO_REDIRECTS}, allow your workspace, then enter its client ID and secret.`,
  },
  github: { auth: 'headers', headers: [{ name: 'Authorization', prefix: 'Bearer ', label: 'Personal access token' }] },
  pagerduty: { auth: 'headers', headers: [{ name: 'Authorization', prefix: 'Token token=', label: 'API token' }] },
  datadog: { auth: 'dcr' },
  snowflake: {
    auth: 'headers',
    headers: [{ name: 'Authorization', prefix: 'Bearer ', label: 'Programmatic access token' }],
    request_headers: { 'X-Snowflake-Authorization-Token-Type': 'PROGRAMMATIC_ACCESS_TOKEN' },
    urlInput: SNOWFLAKE_URL_INPUT,
  },
  databricks: {
    auth: 'headers',
    headers: [{ name: 'Authorization', prefix: 'Bearer ', label: 'Personal access token' }],
    urlInput: DATABRICKS_URL_INPUT,
  },
  bigquery: {
    auth: 'confidential',
    scopes: ['https://www.googleapis.com/auth/bigquery'],
    client_id: GOOGLE_OAUTH_CLIENT.client_id,
    client_secret: GOOGLE_OAUTH_CLIENT.client_secret,
    authorize_params: GOOGLE_AUTHORIZE_PARAMS,
  },
  salesforce: {
    auth: 'byo',
    scopes: ['mcp_api', 'refresh_token'],
    hint: 'Salesforce needs an External Client App of your own. In Setup, create one with OAuth enabled, the ' +
      `callback URLs ${BYO_REDIRECTS}, and the mcp_api and refresh_token scopes. Then enter its consumer key as the ` +
      'client ID; leave the secret blank unless the app requires one.',
  },
  stripe: { auth: 'dcr', scopes: ['mcp'] },
  'alpha-vantage': { auth: 'dcr', scopes: ['alphavantage:read'] },
  '13f-ai': { auth: 'dcr' },
  tavily: { auth: 'dcr', scopes: ['openid', 'offline_access'] },
  alphaxiv: { auth: 'dcr', scopes: ['openid', 'profile', 'email', 'offline_access'] },
  papernexus: { auth: 'dcr', scopes: ['papers:read', 'library:read', 'offline_access'] },
  pubmed: { auth: 'none' },
  biorxiv: { auth: 'none' },
  'clinical-trials': { auth: 'none' },
  chembl: { auth: 'none' },
  'open-targets': { auth: 'none' },
  sonos: { auth: 'dcr', scopes: ['playback-control-all', 'partner-content:read'] },
};

// The preset of the connector `connectorId` (its catalogue entry with its set-up merged over it), or null for a
// connector that is not a featured tool server. A featured HTTP server whose endpoint this program does not know
// asks for its address (Grafana for its Cloud connection only).
export function presetOf(connectorId) {
  const entry = CATALOG_BY_ID.get(connectorId);
  const setup = entry && entry.server_id ? MCP_SETUP[entry.server_id] : null;
  if (!setup) {
    return null;
  }
  const preset = Object.assign({ scopes: [], resource: null }, entry, setup);
  if (!preset.url && preset.transport !== 'stdio' && !preset.urlInput) {
    preset.urlInput = TYPED_URL_INPUT;
  }
  return preset;
}

// Whether setting up the featured server `connectorId` involves a sign-in or a secret.
export function featuredNeedsSignIn(connectorId) {
  const preset = presetOf(connectorId);
  return !preset || preset.auth !== 'none';
}
