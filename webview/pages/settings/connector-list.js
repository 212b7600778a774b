// Settings page: loading the Connectors tab's data, the order and catalogue entries of the listed connectors, the
// category filter bar, the search and the connector cards.

const BUILTIN_IDS = BUILTIN_CONNECTORS.map((entry) => entry.id);
const FEATURED_IDS = new Set(FEATURED_MCP_SERVERS.map((entry) => entry.id));
const CUSTOM_SERVER_ICON = 'images/connectors/mcp.svg';

function refreshData() {
  loadError = null;
  let registryError = null;
  let serversError = null;
  return loadAppSettings()
    .then(
      () => bridgeInvoke('get_desktop_feature_flags')
              .then(
                (flags) => {
                  desktopFeatureFlags = { experimentalConnectors: !!(flags && flags.experimentalConnectors === true) };
                },
                (error) => {
                  logError('get_desktop_feature_flags failed', error);
                  desktopFeatureFlags = { experimentalConnectors: false };
                },
                ))
    .then(() => bridgeInvoke('get_tool_registry')
                  .then(
                    (list) => {
                      manifests = Array.isArray(list) ? list : [];
                    },
                    (error) => {
                      logError('get_tool_registry failed', error);
                      manifests = [];
                      registryError = 'Failed to load connectors: ' + errorText(error);
                    },
                    ))
    .then(() => bridgeInvoke('list_mcp_servers')
                  .then(
                    (list) => {
                      mcpServers = Array.isArray(list) ? list : [];
                    },
                    (error) => {
                      logError('list_mcp_servers failed', error);
                      mcpServers = [];
                      serversError =
                        'Failed to load MCP servers (a saved server config may be invalid): ' + errorText(error);
                    },
                    ))
    .then(() => bridgeInvoke('is_secure_storage_available')
                  .then(
                    (available) => {
                      secureStorageAvailable = available !== false;
                    },
                    (error) => {
                      logError('is_secure_storage_available failed', error);
                      secureStorageAvailable = true;
                    },
                    ))
    .then(() => {
      loadError = serversError || registryError;
      renderConnectorList();
    });
}

function userServerById(serverId) {
  return mcpServers.find((server) => server && server.id === serverId) || null;
}

function listConnectorIds() {
  const ids = BUILTIN_IDS.slice();
  for (const entry of getFeaturedMcpServers(desktopFeatureFlags.experimentalConnectors)) {
    ids.push(entry.id);
  }
  for (const server of mcpServers) {
    if (server && typeof server.id === 'string') {
      const id = 'mcp-' + server.id;
      if (!FEATURED_IDS.has(id) && !ids.includes(id)) {
        ids.push(id);
      }
    }
  }
  return ids;
}

function getCatalogEntry(connectorId) {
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

function categoryLabel(categoryId) {
  const category = CONNECTOR_CATEGORIES.find((entry) => entry.id === categoryId);
  return category ? category.label : categoryId;
}

function searchTerms() {
  return connectorSearchQuery.toLowerCase().split(/\s+/).filter((term) => term !== '');
}

function matchesSearch(connectorId, terms) {
  if (terms.length === 0) {
    return true;
  }
  const entry = getCatalogEntry(connectorId);
  const haystack = [entry.name, entry.description, categoryLabel(entry.category), connectorId].join(' ').toLowerCase();
  return terms.every((term) => haystack.includes(term));
}

// An icon element: the image when there is one (the emoji when it fails to load), else the emoji. Images are the
// data URLs of the build's icon table (every mark shipped in dist/images/connectors/); an image not shipped gets the
// emoji at once.
function connectorIcon(entry, className) {
  const tile = el('span', className);
  const emoji = () => {
    tile.textContent = entry.icon || '🔌';
  };
  if (entry.iconSrc && CONNECTOR_ICONS[entry.iconSrc]) {
    const image = el('img');
    image.alt = '';
    image.addEventListener('error', () => {
      image.remove();
      emoji();
    });
    image.src = CONNECTOR_ICONS[entry.iconSrc];
    tile.appendChild(image);
  } else {
    emoji();
  }
  return tile;
}

function activeFunctionsText(manifest) {
  if (!isConnected(manifest) || !Array.isArray(manifest.tools) || manifest.tools.length === 0) {
    return '';
  }
  const active = manifest.tools.filter((tool) => (tool.policy || 'auto_approve') !== 'disable').length;
  return `${active} ${active === 1 ? 'function' : 'functions'} active`;
}

function connectorCard(connectorId) {
  const entry = getCatalogEntry(connectorId);
  const manifest = manifestOf(connectorId);
  const status = connectorStatus(manifest);
  const card = el('button', 'connector-card');
  card.type = 'button';
  card.dataset.connectorId = connectorId;
  card.appendChild(connectorIcon(entry, 'icon-tile'));
  card.appendChild(el('div', 'card-name', entry.name));
  card.appendChild(el('div', 'card-description', entry.description));
  const footer = el('div', 'card-footer');
  footer.appendChild(el('span', 'card-functions', activeFunctionsText(manifest)));
  const statusElement = el('span', 'card-status');
  statusElement.title = status.label;
  statusElement.appendChild(el('span', 'status-dot' + (status.dot ? ' ' + status.dot : '')));
  statusElement.appendChild(el('span', 'status-label', status.label));
  footer.appendChild(statusElement);
  card.appendChild(footer);
  card.addEventListener('click', () => openConnectorModal(connectorId));
  return card;
}

function listSection(title, ids) {
  const section = el('section', 'list-section');
  const heading = el('h3', 'section-title', title);
  heading.appendChild(el('span', 'section-count', ids.length));
  section.appendChild(heading);
  const grid = el('div', 'card-grid');
  for (const id of ids) {
    grid.appendChild(connectorCard(id));
  }
  section.appendChild(grid);
  return section;
}

function renderConnectorFilters(listed, terms) {
  const bar = byId('connector-filters');
  bar.textContent = '';
  const used =
    CONNECTOR_CATEGORIES.filter((category) => listed.some((id) => getCatalogEntry(id).category === category.id));
  if (connectorCategoryFilter !== 'all' && !used.some((category) => category.id === connectorCategoryFilter)) {
    connectorCategoryFilter = 'all';
  }
  const searching = terms.length > 0;
  const matching = listed.filter((id) => matchesSearch(id, terms));
  for (const category of [{ id: 'all', label: 'All' }].concat(used)) {
    const button = el('button', 'filter-chip', category.label);
    button.type = 'button';
    button.setAttribute('role', 'tab');
    button.dataset.category = category.id;
    const selected = category.id === connectorCategoryFilter;
    button.classList.toggle('active', selected);
    button.setAttribute('aria-selected', selected ? 'true' : 'false');
    if (searching) {
      const count = category.id === 'all'
        ? matching.length
        : matching.filter((id) => getCatalogEntry(id).category === category.id).length;
      button.appendChild(el('span', 'filter-count', count));
      button.classList.toggle('empty', count === 0 && !selected);
    }
    button.addEventListener('click', () => {
      connectorCategoryFilter = category.id;
      renderConnectorList();
    });
    bar.appendChild(button);
  }
}

function emptyListMessage(terms) {
  const box = el('div', 'empty-list');
  const all = connectorCategoryFilter === 'all';
  if (terms.length > 0) {
    const query = connectorSearchQuery.trim();
    box.appendChild(
      el('p', '', all ? `No connectors match “${query}”.` : `No connectors in this category match “${query}”.`));
    const add = el('button', 'secondary-button', 'Add it as a custom MCP server');
    add.type = 'button';
    add.disabled = byId('add-mcp-button').disabled;
    add.addEventListener('click', openAddMcpModal);
    box.appendChild(add);
  } else {
    box.appendChild(el('p', '', all ? 'No connectors to show.' : 'No connectors in this category.'));
  }
  return box;
}

function renderConnectorList() {
  const listed = listConnectorIds();
  const terms = searchTerms();
  renderConnectorFilters(listed, terms);
  const list = byId('connector-list');
  list.textContent = '';
  if (loadError) {
    list.appendChild(el('div', 'error-box', loadError));
  }
  if (!secureStorageAvailable) {
    list.appendChild(el('div', 'error-box',
      'Secure storage is unavailable on this system, so connectors that require saved credentials cannot connect. ' +
        'Install a keyring service (for example gnome-keyring), then log out and back in.'));
  }
  const visible = listed.filter(
    (id) => (connectorCategoryFilter === 'all' || getCatalogEntry(id).category === connectorCategoryFilter) &&
      matchesSearch(id, terms));
  if (visible.length === 0) {
    list.appendChild(emptyListMessage(terms));
    return;
  }
  const connected = visible.filter((id) => isConnected(manifestOf(id)));
  const rest = visible.filter((id) => !connected.includes(id));
  const sections = [];
  if (connected.length > 0) {
    sections.push(['Connected', connected]);
  }
  if (connectorCategoryFilter === 'all') {
    for (const category of CONNECTOR_CATEGORIES) {
      const ids = rest.filter((id) => getCatalogEntry(id).category === category.id);
      if (ids.length > 0) {
        sections.push([category.label, ids]);
      }
    }
  } else if (rest.length > 0) {
    sections.push(['Available', rest]);
  }
  for (const [title, ids] of sections) {
    list.appendChild(listSection(title, ids));
  }
}

// ---- search and its keys

function onSearchInput() {
  const before = connectorSearchQuery;
  connectorSearchQuery = byId('connector-search').value;
  if (before.trim() === '' && connectorSearchQuery.trim() !== '') {
    connectorCategoryFilter = 'all';
  }
  renderConnectorList();
}

function isTypingTarget(target) {
  if (!target || target === document.body) {
    return false;
  }
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

// The Connectors tab's keys, seen by the page's key handler before Escape leaves the page; true when consumed.
function handleConnectorKeys(event) {
  const search = byId('connector-search');
  if (event.target === search && event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    if (search.value !== '') {
      search.value = '';
      onSearchInput();
    } else {
      search.blur();
    }
    return true;
  }
  if (event.key === '/' && !event.ctrlKey && !event.altKey && !event.metaKey && activeTab() === 'connectors' &&
    activeConnectorId === null && !isTypingTarget(event.target)) {
    event.preventDefault();
    search.focus();
    search.select();
    return true;
  }
  return false;
}

function wireConnectorsTab() {
  byId('connector-search').addEventListener('input', onSearchInput);
  byId('add-mcp-button').addEventListener('click', openAddMcpModal);
}
