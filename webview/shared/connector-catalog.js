// The connector catalogue: the categories the settings page groups connectors by, the built-in connectors, and the
// featured tool servers with their display data and, where fixed, their endpoint or local start command. Shared by
// the settings page and the connectors bridge, which hands it to the hosted web application: it holds display data
// and start commands only, never anything that authorises a connector (scopes, client ids, secrets, headers).
//
// The program also reads this file's text: a saved tool server whose URL, or whose command and arguments, equal an
// entry's counts as a known preset. That reader scans lines, so each entry keeps to this form: `url: '…'` alone on
// its line, `command: '…'` with its `args: ['…', …]` on the very next line, in single quotes. The formatter leaves
// the file alone for that reason. A preset gets a URL only where its vendor's endpoint is known for certain.
//
// The experimental presets are the server ids of experimental-connector-presets.json, the file the native side
// embeds too.

// clang-format off

import EXPERIMENTAL_CONNECTOR_PRESETS from './experimental-connector-presets.json';

export const SETTINGS_CONNECTOR_TAB_PREFIX = 'connectors/';

export const CONNECTOR_CATEGORIES = [
  { id: 'device', label: 'This device' },
  { id: 'communication', label: 'Communication' },
  { id: 'files', label: 'Files & storage' },
  { id: 'work', label: 'Work & projects' },
  { id: 'sales', label: 'Sales & CRM' },
  { id: 'finance', label: 'Finance' },
  { id: 'support', label: 'Support' },
  { id: 'recruiting', label: 'Recruiting' },
  { id: 'observability', label: 'Observability' },
  { id: 'data', label: 'Data & analytics' },
  { id: 'developer', label: 'Developer tools' },
  { id: 'compliance', label: 'Compliance' },
  { id: 'research', label: 'Research' },
  { id: 'home', label: 'Home & entertainment' },
  { id: 'custom', label: 'Custom' },
];

export const BUILTIN_CONNECTORS = [
  {
    id: 'filesystem',
    category: 'device',
    icon: '📁',
    iconSrc: 'images/connectors/filesystem.svg',
    name: 'Filesystem',
    description: 'Search and read files in folders you allow on this device.',
  },
  {
    id: 'bash',
    category: 'device',
    icon: '⌨️',
    iconSrc: 'images/connectors/bash.svg',
    name: 'Shell',
    description: 'Run shell commands inside folders you allow on this device.',
  },
  {
    id: 'korvan_mail',
    category: 'communication',
    icon: '✉️',
    iconSrc: 'images/connectors/korvan-mail.svg',
    name: 'Korvan Mail',
    description: 'Search, read, and send encrypted email through Korvan Mail Bridge.',
  },
  {
    id: 'luminance',
    category: 'work',
    icon: '⚖️',
    iconSrc: 'images/connectors/luminance.svg',
    name: 'Luminance',
    description: 'Search and manage contracts, matters, documents, and annotations in your Luminance instance.',
  },
];

// One featured tool server: its connector id is "mcp-" followed by its server id.
function featuredServer(serverId, category, icon, image, name, description, endpoint) {
  return Object.assign({
    id: 'mcp-' + serverId,
    server_id: serverId,
    category: category,
    icon: icon,
    iconSrc: 'images/connectors/' + image,
    name: name,
    description: description,
  }, endpoint || {});
}

export const FEATURED_MCP_SERVERS = [
  featuredServer('chrome-devtools', 'developer', '🧭', 'chrome-devtools.svg', 'Chrome DevTools',
    'Let Zelvo control and inspect a live Chrome browser. Requires Chrome stable, Node.js, and npm installed on your system.', {
      command: 'npx',
      args: ['-y', 'chrome-devtools-mcp@1.9.0', '--no-usage-statistics'],
    }),
  featuredServer('slack', 'communication', '💬', 'slack.svg', 'Slack',
    'Search messages, read channels, and post to Slack.', {
      url: 'https://mcp.slack.com/mcp',
    }),
  featuredServer('atlassian', 'work', '📄', 'atlassian.svg', 'Atlassian Rovo',
    'Search, read, and manage Atlassian (Jira & Confluence) content.', {
      url: 'https://mcp.atlassian.com/v2/mcp',
    }),
  featuredServer('dropbox', 'files', '📦', 'dropbox.svg', 'Dropbox',
    'Browse, search, and read your Dropbox files.'),
  featuredServer('google-drive', 'files', '📁', 'google-drive.svg', 'Google Drive',
    'Search and read files in your Google Drive.'),
  featuredServer('polixis', 'compliance', '🔗', 'polixis.svg', 'Polixis',
    'Risk intelligence and screening via Polixis.'),
  featuredServer('greenhouse', 'recruiting', '🌱', 'greenhouse.svg', 'Greenhouse',
    'Search candidates, jobs, and recruiting data in Greenhouse.'),
  featuredServer('figma', 'work', '🎨', 'figma.svg', 'Figma',
    'Design context from Figma files—frames, components, and Dev Mode metadata for code generation.', {
      url: 'http://127.0.0.1:3845/mcp',
    }),
  featuredServer('zendesk', 'support', '🎫', 'zendesk.svg', 'Zendesk',
    'Search tickets and Help Center articles using your own Zendesk permissions (Support & Guide APIs).', {
      command: 'npx',
      args: ['-y', '@fruggr/zendesk-mcp-server@3.3.0'],
    }),
  featuredServer('grafana', 'observability', '📊', 'grafana.svg', 'Grafana',
    'Query metrics, logs, dashboards, and alerts in Grafana Cloud or any Grafana instance.'),
  featuredServer('linear', 'work', '📐', 'linear-logo.svg', 'Linear',
    'Find, create, and update Linear issues, projects, and comments.', {
      url: 'https://mcp.linear.app/mcp',
    }),
  featuredServer('granola', 'work', '📝', 'granola-ai.svg', 'Granola',
    'Search and read your Granola meeting notes and transcripts.'),
  featuredServer('wispr-flow', 'work', '🎙️', 'wispr-flow.svg', 'Wispr Flow',
    'Find meeting notes, transcripts, and calendar context from Wispr Flow.'),
  featuredServer('brandfetch', 'work', '🏷️', 'brandfetch.svg', 'Brandfetch',
    'Search brands and get their logos, colors, fonts, and company data.'),
  featuredServer('asana', 'work', '✅', 'asana-logo.svg', 'Asana',
    'Search and manage Asana tasks and projects, using an Asana MCP app of your own.', {
      url: 'https://mcp.asana.com/v2/mcp',
    }),
  featuredServer('github', 'developer', '🐙', 'github-logo.svg', 'GitHub',
    'Work with repositories, issues, pull requests, and Actions, signed in with a personal access token.', {
      url: 'https://api.githubcopilot.com/mcp/',
    }),
  featuredServer('pagerduty', 'observability', '🚨', 'pagerduty-logo.svg', 'PagerDuty',
    'Look up incidents, services, schedules, and on-call, signed in with an API token.'),
  featuredServer('datadog', 'observability', '🐶', 'datadog-logo.svg', 'Datadog',
    'Search logs, metrics, traces, monitors, and incidents in Datadog.'),
  featuredServer('snowflake', 'data', '❄️', 'snowflake-logo.svg', 'Snowflake',
    'Query your Snowflake data through a Snowflake-managed MCP server, signed in with a programmatic access token.'),
  featuredServer('databricks', 'data', '🧱', 'databricks-logo.svg', 'Databricks',
    'Run SQL on your Databricks workspace, signed in with a personal access token.'),
  featuredServer('bigquery', 'data', '📊', 'bigquery-logo.svg', 'BigQuery',
    'Explore datasets and run queries in BigQuery with your Google account.'),
  featuredServer('salesforce', 'sales', '☁️', 'salesforce.svg', 'Salesforce',
    'Read and update Salesforce records through a Salesforce Hosted MCP server, using an External Client App of your own.'),
  featuredServer('stripe', 'finance', '💳', 'stripe.svg', 'Stripe',
    'Look up customers, payments, invoices, and subscriptions in your Stripe account.', {
      url: 'https://mcp.stripe.com',
    }),
  featuredServer('alpha-vantage', 'finance', '📈', 'alphavantage.svg', 'Alpha Vantage',
    'Get stock, forex, crypto, and economic market data from Alpha Vantage.'),
  featuredServer('13f-ai', 'finance', '🏦', '13f-ai.svg', '13f.ai',
    'Look up institutional investment holdings from SEC 13F filings.'),
  featuredServer('tavily', 'research', '🔎', 'tavily.svg', 'Tavily',
    'Search the web, and extract, crawl, and map pages with Tavily.'),
  featuredServer('alphaxiv', 'research', '📄', 'alphaxiv.svg', 'alphaXiv',
    'Search arXiv papers and read their discussions and summaries on alphaXiv.'),
  featuredServer('papernexus', 'research', '🕸️', 'papernexus.svg', 'Paper Nexus',
    'Explore research papers through their citation networks, and read your Paper Nexus library.'),
  featuredServer('pubmed', 'research', '📚', 'pubmed.svg', 'PubMed',
    'Search biomedical literature and read article metadata and abstracts from PubMed.'),
  featuredServer('biorxiv', 'research', '🧬', 'biorxiv.svg', 'bioRxiv',
    'Search and read bioRxiv and medRxiv preprints in the life and health sciences.'),
  featuredServer('clinical-trials', 'research', '🩺', 'clinicaltrials.svg', 'Clinical Trials',
    'Search and read study records from the public clinical trials registry at ClinicalTrials.gov.'),
  featuredServer('chembl', 'research', '⚗️', 'chembl.svg', 'ChEMBL',
    'Look up bioactive molecules, drug targets, and assay data in ChEMBL.'),
  featuredServer('open-targets', 'research', '🎯', 'open-targets.svg', 'Open Targets',
    'Explore target–disease associations and evidence for drug target discovery.'),
  featuredServer('sonos', 'home', '🔊', 'sonos.svg', 'Sonos',
    'Play music, set volume, and group or move audio between the speakers in your Sonos system.'),
];

export const CATALOG_BY_ID = new Map(BUILTIN_CONNECTORS.concat(FEATURED_MCP_SERVERS).map((entry) => [entry.id, entry]));

// The category of the catalogue entry `id`; "custom" for a connector the user added.
export function categoryOf(id) {
  const entry = CATALOG_BY_ID.get(id);
  return entry ? entry.category : 'custom';
}

// The featured servers in order, without the experimental ones unless `experimentalConnectors` is on.
export function getFeaturedMcpServers(experimentalConnectors) {
  return FEATURED_MCP_SERVERS.filter((entry) =>
    experimentalConnectors === true || !EXPERIMENTAL_CONNECTOR_PRESETS.includes(entry.server_id || ''));
}

// clang-format on
