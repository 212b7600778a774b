// Settings page only: how each featured tool server is set up (its preset's kind). Never part of the connector
// catalogue, which the web application receives.
//
// Kinds: none (no credentials: a public server, the local Figma app or a local command), public (OAuth with a client
// id registered in advance), dcr (OAuth with dynamic client registration), confidential (OAuth with a client built
// into the page), byo (OAuth with an app the user registers), headers (secret request headers typed by the user).

const MCP_SETUP = {
  'chrome-devtools': { auth: 'none' },
  slack: { auth: 'public' },
  atlassian: { auth: 'dcr' },
  dropbox: { auth: 'dcr' },
  'google-drive': { auth: 'confidential' },
  polixis: { auth: 'headers' },
  greenhouse: { auth: 'dcr' },
  figma: { auth: 'none' },
  zendesk: { auth: 'none' },
  grafana: { auth: 'dcr' },
  linear: { auth: 'dcr' },
  granola: { auth: 'dcr' },
  'wispr-flow': { auth: 'dcr' },
  brandfetch: { auth: 'dcr' },
  asana: { auth: 'byo' },
  github: { auth: 'headers' },
  pagerduty: { auth: 'headers' },
  datadog: { auth: 'dcr' },
  snowflake: { auth: 'headers' },
  databricks: { auth: 'headers' },
  bigquery: { auth: 'confidential' },
  salesforce: { auth: 'byo' },
  stripe: { auth: 'dcr' },
  'alpha-vantage': { auth: 'dcr' },
  '13f-ai': { auth: 'dcr' },
  tavily: { auth: 'dcr' },
  alphaxiv: { auth: 'dcr' },
  papernexus: { auth: 'dcr' },
  pubmed: { auth: 'none' },
  biorxiv: { auth: 'none' },
  'clinical-trials': { auth: 'none' },
  chembl: { auth: 'none' },
  'open-targets': { auth: 'none' },
  sonos: { auth: 'dcr' },
};

// Whether setting up the featured server `connectorId` involves a sign-in or a secret.
function featuredNeedsSignIn(connectorId) {
  const preset = MCP_SETUP[connectorId.slice('mcp-'.length)];
  return !preset || preset.auth !== 'none';
}
