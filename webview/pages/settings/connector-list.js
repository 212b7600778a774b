// Settings page: the Connectors tab's list: the category filter bar, the search and the connector cards.

import {CONNECTOR_CATEGORIES} from '../../shared/connector-catalog.js';
import {openAddMcpModal} from './add-server.js';
import {openConnectorModal} from './connector-dialog.js';
import {getCatalogEntry, listConnectorIds} from './connector-entries.js';
import {connectorIcon} from './connector-icons.js';
import {connectorStatus, isConnected, manifestOf} from './connector-status.js';
import {byId, el} from './dom.js';
import {setCategoryFilter, setSearchQuery, state} from './state.js';
import {activeTab} from './tabs.js';

function categoryLabel(categoryId) {
  const category = CONNECTOR_CATEGORIES.find((entry) => entry.id === categoryId);
  return category ? category.label : categoryId;
}

function searchTerms() {
  return state.connectorSearchQuery.toLowerCase().split(/\s+/).filter((term) => term !== '');
}

function matchesSearch(connectorId, terms) {
  if (terms.length === 0) {
    return true;
  }
  const entry = getCatalogEntry(connectorId);
  const haystack = [entry.name, entry.description, categoryLabel(entry.category), connectorId].join(' ').toLowerCase();
  return terms.every((term) => haystack.includes(term));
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
  if (state.connectorCategoryFilter !== 'all' &&
    !used.some((category) => category.id === state.connectorCategoryFilter)) {
    setCategoryFilter('all');
  }
  const searching = terms.length > 0;
  const matching = listed.filter((id) => matchesSearch(id, terms));
  for (const category of [{ id: 'all', label: 'All' }].concat(used)) {
    const button = el('button', 'filter-chip', category.label);
    button.type = 'button';
    button.setAttribute('role', 'tab');
    button.dataset.category = category.id;
    const selected = category.id === state.connectorCategoryFilter;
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
      setCategoryFilter(category.id);
      renderConnectorList();
    });
    bar.appendChild(button);
  }
}

function emptyListMessage(terms) {
  const box = el('div', 'empty-list');
  const all = state.connectorCategoryFilter === 'all';
  if (terms.length > 0) {
    const query = state.connectorSearchQuery.trim();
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

export function renderConnectorList() {
  const listed = listConnectorIds();
  const terms = searchTerms();
  renderConnectorFilters(listed, terms);
  const list = byId('connector-list');
  list.textContent = '';
  if (state.loadError) {
    list.appendChild(el('div', 'error-box', state.loadError));
  }
  if (!state.secureStorageAvailable) {
    list.appendChild(el('div', 'error-box',
      'Secure storage is unavailable on this system, so connectors that require saved credentials cannot connect. ' +
        'Install a keyring service (for example gnome-keyring), then log out and back in.'));
  }
  const visible = listed.filter((id) => (state.connectorCategoryFilter === 'all' ||
                                          getCatalogEntry(id).category === state.connectorCategoryFilter) &&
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
  if (state.connectorCategoryFilter === 'all') {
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
  const before = state.connectorSearchQuery;
  setSearchQuery(byId('connector-search').value);
  if (before.trim() === '' && state.connectorSearchQuery.trim() !== '') {
    setCategoryFilter('all');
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
export function handleConnectorKeys(event) {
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
    state.activeConnectorId === null && !isTypingTarget(event.target)) {
    event.preventDefault();
    search.focus();
    search.select();
    return true;
  }
  return false;
}

export function wireConnectorsTab() {
  byId('connector-search').addEventListener('input', onSearchInput);
  byId('add-mcp-button').addEventListener('click', openAddMcpModal);
}
