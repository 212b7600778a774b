// Settings page: the connectors the page lists, in order, and the catalogue entry it shows for each: the built-in
// connectors, the featured tool servers and the user's own, as last loaded.

import {BUILTIN_CONNECTORS, CATALOG_BY_ID, FEATURED_MCP_SERVERS, getFeaturedMcpServers} from '../../shared/connector-catalog.js';
import {CUSTOM_SERVER_ICON} from './connector-icons.js';
import {manifestOf} from './connector-status.js';
import {state} from './state.js';

const BUILTIN_IDS = BUILTIN_CONNECTORS.map((entry) => entry.id);
const FEATURED_IDS = new Set(FEATURED_MCP_SERVERS.map((entry) => entry.id));

export function userServerById(serverId) {
  return state.mcpServers.find((server) => server && server.id === serverId) || null;
}

export function listConnectorIds() {
  const ids = BUILTIN_IDS.slice();
  for (const entry of getFeaturedMcpServers(state.desktopFeatureFlags.experimentalConnectors)) {
    ids.push(entry.id);
  }
  for (const server of state.mcpServers) {
    if (server && typeof server.id === 'string') {
      const id = 'mcp-' + server.id;
      if (!FEATURED_IDS.has(id) && !ids.includes(id)) {
        ids.push(id);
      }
    }
  }
  return ids;
}

export function getCatalogEntry(connectorId) {
  const entry = CATALOG_BY_ID.get(connectorId);
  if (entry) {
    return entry;
  }
  const server = connectorId.startsWith('mcp-') ? userServerById(connectorId.slice(4)) : null;
  if (server) {
    const target = server.transport === 'http'
      ? String(server.url || '')
      : [server.command].concat(Array.isArray(server.args) ? server.args : []).join(' ');
    return {
      category: 'custom',
      icon: '🔗',
      iconSrc: CUSTOM_SERVER_ICON,
      name: server.display_name || server.id,
      description: server.description || 'MCP server — ' + target,
      reference: connectorId,
    };
  }
  const manifest = manifestOf(connectorId);
  return {
    category: 'custom',
    icon: '🔌',
    name: (manifest && manifest.display_name) || connectorId,
    description: 'Custom connector',
    reference: connectorId,
  };
}
