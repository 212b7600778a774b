// Connectors bridge: adapts the hosted web application to the desktop tool system. Publishes `ZelvoConnectors`,
// loads the active account's connector manifests and built-in tools, turns them into the tool list the web
// application hands to its model (connector id, two underscores, tool name), hides long lists behind a page-side
// tool search, runs the model's tool calls through "invoke_tool", relays the desktop side's approval and connector
// events as DOM events, and offers connecting, switching, approving, the connector catalogue, the settings overlay
// and PDF export. In the desktop (the shell's page interface is present) it also publishes a subset as
// `external_tools` on the shell's public namespace.
//
// Without the desktop shell (a plain browser) it talks to the web application's connector gateway on the page's
// own origin and offers one page-side connector, "browser", with a "fetch" tool.
//
// Injected first among the main web view's bridge scripts, at every document creation.

import {BUILTIN_CONNECTORS, categoryOf, CONNECTOR_CATEGORIES, FEATURED_MCP_SERVERS, getFeaturedMcpServers, SETTINGS_CONNECTOR_TAB_PREFIX} from '../shared/connector-catalog.js';
import {bridgeListen} from '../shared/listen.js';
import {logWarn} from '../shared/log.js';
import {bridgeInvoke, publicNamespace, ZELVO} from '../shared/page-interface.js';
import {CONNECTOR_ICONS} from 'build:connector-icons';

const ACCOUNT_SCOPED_COMMANDS = [
  'get_tool_registry',
  'get_builtin_tools',
  'invoke_tool',
  'register_schedule_execution_context',
  'connect_connector',
  'disconnect_connector',
  'set_connector_enabled',
  'set_tool_policy',
];
const ALWAYS_LOADED_CONNECTORS = ['browser', 'filesystem', 'bash', 'korvan_mail'];
const MCP_ID_PREFIX = 'mcp-';
const CONNECTOR_ID = /^[a-z0-9_-]{1,64}$/;
const MAX_TRACKED_RUNS = 64;
const MAX_TEXT_CHARS = 100000;
const ERROR_BYTE_LIMIT = 32000;

const DEFERRAL_THRESHOLD_CHARS = 4000;
const CATALOG_NAME_BUDGET_CHARS = 4000;
const CATALOG_SUMMARY_CHARS = 160;
const SEARCH_TOOL = 'tool_search__search_tools';
const CALL_TOOL = 'tool_search__call_tool';
const DEFAULT_SEARCH_LIMIT = 5;
const MAX_SEARCH_LIMIT = 10;

const SCHEMA_DRAFT = 'https://json-schema.org/draft/2020-12/schema';
const ERROR_TRUNCATION_NOTICE = '\n[Tool error truncated; middle omitted.]\n';

const LEGACY_TOOL_NAMES = {
  browser_fetch: 'browser__fetch',
  browser_navigate: 'browser__navigate',
  filesystem_fs_read: 'filesystem__fs_read',
  filesystem_fs_search: 'filesystem__fs_search',
  filesystem_fs_write: 'filesystem__fs_write',
  filesystem_fs_edit: 'filesystem__fs_edit',
  bash_run: 'bash__run',
};

const BROWSER_ONLY_MANIFEST = {
  id: 'browser',
  display_name: 'Browser',
  version: '1.0.0',
  readiness: { state: 'ready' },
  status: { state: 'ready' },
  enabled: true,
  tools: [
    {
      name: 'fetch',
      description: 'Fetch a URL (subject to browser CORS restrictions).',
      input_schema: {
        type: 'object',
        properties: {
          url: { type: 'string' },
          format: { type: 'string', enum: ['text', 'html', 'json'], default: 'text' },
        },
        required: ['url'],
      },
    },
  ],
};

// ---- module state

let manifests = [];
let desktopFeatureFlags = { experimentalConnectors: false };
let builtinTools = [];
let nativeTools = [];
let availableTools = [];
let deferrableTools = [];
let advertisedTools = [];
let initPromise = null;
const runConnectors = new Map();

// ---- modes and calls

function isDesktopMode() {
  return Boolean(ZELVO());
}

function gatewayApi() {
  return window.ZELVO_CONNECTOR_API ? String(window.ZELVO_CONNECTOR_API) : '/api/connectors';
}

// The signed-in account's id from the account-identity bridge, or null.
function currentUserId() {
  try {
    const identity = window.__zelvoAccountIdentity;
    if (!identity || typeof identity.resolve !== 'function') {
      return null;
    }
    const resolved = identity.resolve();
    return resolved && typeof resolved.userId === 'string' && resolved.userId !== '' ? resolved.userId : null;
  } catch (_) {
    return null;
  }
}

function withAccount(cmd, args) {
  if (!ACCOUNT_SCOPED_COMMANDS.includes(cmd)) {
    return args;
  }
  const userId = currentUserId();
  return userId === null ? args : Object.assign({}, args, { userId: userId });
}

// A desktop command; its answer or error text passes through unchanged.
function callCommand(cmd, args) {
  return bridgeInvoke(cmd, withAccount(cmd, args || {}));
}

async function gatewayFetch(path, options) {
  const response = await fetch(gatewayApi() + path,
    Object.assign({
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
    },
      options || {}));
  if (response.status === 404) {
    return null;
  }
  if (!response.ok) {
    const body = await response.text().catch(() => '');
    throw new Error(body || 'Gateway error ' + response.status);
  }
  return response.json();
}

function failure(text) {
  return Promise.reject(new Error(text));
}

// ---- the page log, with the caller's place

// "function@file:line:column" of the code that called the log function `logName`, where the stack tells it.
function callerLocation(logName) {
  const frames = String(new Error().stack || '').split('\n').map((frame) => frame.trim());
  const own = frames.findIndex((frame) => frame.includes(logName));
  for (const frame of frames.slice(own + 1)) {
    const match = /^at (?:(\S+) )?\(?(.*):(\d+):(\d+)\)?$/.exec(frame) || /^(\S*)@(.*):(\d+):(\d+)$/.exec(frame);
    if (match) {
      return (match[1] || '<anonymous>') + '@' + match[2] + ':' + match[3] + ':' + match[4];
    }
  }
  return null;
}

function connectorsLogWarn(...args) {
  const place = callerLocation('connectorsLogWarn');
  logWarn(...(place === null ? args : args.concat(['(at ' + place + ')'])));
}

// ---- tool lists

function parseNamespaced(name) {
  const text = String(name);
  const split = text.indexOf('__');
  if (split < 0) {
    return null;
  }
  return { connectorId: text.slice(0, split), toolName: text.slice(split + 2) };
}

function describeManifest(manifest) {
  const described = Object.assign({}, manifest);
  described.category = categoryOf(manifest.id);
  if (typeof manifest.id === 'string' && manifest.id.startsWith(MCP_ID_PREFIX)) {
    described.server_id = manifest.id.slice(MCP_ID_PREFIX.length);
  }
  const auth = manifest.auth;
  if (auth && auth.type === 'mcp_server' && auth.transport && auth.transport.transport === 'http' &&
    typeof auth.transport.url === 'string') {
    described.url = auth.transport.url;
  }
  return described;
}

function namespacedTools(manifest) {
  return (manifest.tools || []).filter((tool) => tool.policy !== 'disable').map((tool) => Object.assign({}, tool, {
    name: manifest.id + '__' + tool.name,
    connector_id: manifest.id,
    tool_name: tool.name,
  }));
}

function isConnectorReady(manifest) {
  return manifest.enabled !== false && Boolean(manifest.readiness) && manifest.readiness.state === 'ready';
}

function refreshToolLists() {
  const enabled = manifests.filter((manifest) => manifest.enabled !== false);
  nativeTools = enabled.flatMap(namespacedTools).concat(builtinTools);
  availableTools = manifests.filter(isConnectorReady).flatMap(namespacedTools).concat(builtinTools);
  const set = buildToolSet(availableTools);
  deferrableTools = set.deferrable;
  advertisedTools = set.advertised;
}

function normalizeParameters(schema) {
  const parameters = schema !== null && typeof schema === 'object' && !Array.isArray(schema)
    ? Object.assign({}, schema)
    : { type: 'object', properties: {} };
  if (parameters.type === undefined) {
    parameters.type = 'object';
  }
  if (parameters.$schema === undefined) {
    parameters.$schema = SCHEMA_DRAFT;
  }
  if (parameters.properties === undefined) {
    parameters.properties = {};
  }
  return parameters;
}

function toOpenAITool(tool) {
  return {
    type: 'function',
    function: {
      name: tool.name,
      description: tool.description || '',
      parameters: normalizeParameters(tool.input_schema),
    },
  };
}

function toOpenAITools(tools) {
  return (tools || []).map(toOpenAITool);
}

function ensureOpenAIToolShape(tool) {
  if (tool && tool.type === 'function' && tool.function) {
    return tool;
  }
  return toOpenAITool(tool);
}

function toFlatApiTool(tool) {
  return ensureOpenAIToolShape(tool).function;
}

function toFlatApiTools(tools) {
  return (tools || []).map(toFlatApiTool);
}

function emitToolsChanged() {
  const detail = { manifests, nativeTools, availableTools, openaiTools: advertisedTools };
  window.dispatchEvent(new CustomEvent('zelvo:connectors-ready', { detail }));
  window.dispatchEvent(new CustomEvent('zelvo:tools-changed', { detail }));
}

async function loadRegistry() {
  if (isDesktopMode()) {
    const registry = await callCommand('get_tool_registry', {});
    desktopFeatureFlags =
      await callCommand('get_desktop_feature_flags', {}).catch(() => ({ experimentalConnectors: false }));
    manifests = (registry || []).map(describeManifest);
    const builtins = await callCommand('get_builtin_tools', {});
    builtinTools = (builtins || []).map((tool) => {
      const parts = parseNamespaced(tool.name) || { connectorId: '', toolName: tool.name };
      return Object.assign({}, tool, { connector_id: parts.connectorId, tool_name: parts.toolName });
    });
  } else {
    builtinTools = [];
    const registry = await gatewayFetch('/registry');
    manifests = (registry === null ? [BROWSER_ONLY_MANIFEST] : registry).map(describeManifest);
  }
  refreshToolLists();
  emitToolsChanged();
  return manifests;
}

// ---- deferred tool search

function isBuiltinTool(tool) {
  return builtinTools.some((builtin) => builtin.name === tool.name);
}

function buildToolSet(available) {
  const deferrable =
    available.filter((tool) => !ALWAYS_LOADED_CONNECTORS.includes(tool.connector_id) && !isBuiltinTool(tool));
  const defer = isDesktopMode() && deferrable.length > 0 &&
    JSON.stringify(toOpenAITools(deferrable)).length > DEFERRAL_THRESHOLD_CHARS;
  const shown = defer ? available.filter((tool) => !deferrable.includes(tool)) : available;
  const advertised = toOpenAITools(shown);
  if (defer) {
    advertised.push(...toolSearchTools(deferrable));
  }
  return { deferrable, advertised };
}

function toolSetFor(scheduleContext) {
  if (!scheduleContext) {
    return { deferrable: deferrableTools, advertised: advertisedTools };
  }
  const run = runConnectors.get(scheduleContext.runId);
  if (!run) {
    return buildToolSet([]);
  }
  return buildToolSet(availableTools.filter((tool) => run.connectors.has(tool.connector_id) &&
      (!run.readOnly.has(tool.connector_id) || tool.read_only === true)));
}

function toolSearchTools(deferred) {
  const search = {
    type: 'function',
    function: {
      name: SEARCH_TOOL,
      description: 'Get the parameters of tools from the user\'s connected services, which are listed below by ' +
        'name only to save space. Pass the names you need; search with a query only for tools the list leaves ' +
        'out. Run a tool with ' + CALL_TOOL + '. Check here before saying a service can\'t do something.\n' +
        toolCatalog(deferred),
      parameters: normalizeParameters({
        type: 'object',
        properties: {
          names: {
            type: 'array',
            items: { type: 'string' },
            maxItems: MAX_SEARCH_LIMIT,
            description: 'Exact tool names from the list, e.g. ' + JSON.stringify(['list_matters', 'get_matter']) + '.',
          },
          query: { type: 'string', description: 'Words describing the task, e.g. "create issue" or "list matters".' },
          connector:
            { type: 'string', description: 'Only search this connector. With an empty query, lists its tools.' },
          limit: {
            type: 'integer',
            minimum: 1,
            maximum: MAX_SEARCH_LIMIT,
            description: 'How many tools to return (default ' + DEFAULT_SEARCH_LIMIT + ').',
          },
        },
      }),
    },
  };
  const call = {
    type: 'function',
    function: {
      name: CALL_TOOL,
      description: 'Run a tool whose parameters you got from ' + SEARCH_TOOL + '.',
      parameters: normalizeParameters({
        type: 'object',
        properties: {
          name: { type: 'string', description: 'The tool\'s full name as ' + SEARCH_TOOL + ' returned it.' },
          arguments: { type: 'object', description: 'Arguments matching the tool\'s parameters.' },
        },
        required: ['name', 'arguments'],
      }),
    },
  };
  return [search, call];
}

// Name groups that share a prefix (a leading run of a-z and 0-9 followed by '_', '.', '-' or a capital letter).
function groupByPrefix(names) {
  const groups = [];
  const byPrefix = new Map();
  for (const name of names) {
    const match = /^([a-z0-9]+)([_.-]|(?=[A-Z]))/.exec(name);
    const prefix = match ? match[1] + match[2] : '';
    const rest = name.slice(prefix.length);
    let group = byPrefix.get(prefix);
    if (!group) {
      group = { prefix, rests: [] };
      byPrefix.set(prefix, group);
      groups.push(group);
    }
    group.rests.push(rest);
  }
  const result = [];
  for (const group of groups) {
    if (group.prefix !== '' && group.rests.length >= 2) {
      result.push(group);
    } else {
      for (const rest of group.rests) {
        result.push({ prefix: '', rests: [group.prefix + rest] });
      }
    }
  }
  return result;
}

function renderGroup(prefix, rests) {
  return rests.length === 1 ? prefix + rests[0] : prefix + '{' + rests.join(',') + '}';
}

function compressNames(names, budget) {
  const parts = [];
  let used = 0;
  let shown = 0;
  for (const group of groupByPrefix(names)) {
    const fitting = [];
    for (const rest of group.rests) {
      const candidate = fitting.concat([rest]);
      if (used + renderGroup(group.prefix, candidate).length + 2 > budget) {
        break;
      }
      fitting.push(rest);
    }
    if (fitting.length === 0) {
      break;
    }
    const text = renderGroup(group.prefix, fitting);
    parts.push(text);
    used += text.length + 2;
    shown += fitting.length;
    if (fitting.length < group.rests.length) {
      break;
    }
  }
  return { text: parts.join(', '), omitted: names.length - shown };
}

function catalogEntryOf(id) {
  return BUILTIN_CONNECTORS.concat(FEATURED_MCP_SERVERS).find((entry) => entry.id === id) || null;
}

function connectorSummary(id) {
  const manifest = manifests.find((entry) => entry.id === id);
  const entry = catalogEntryOf(id);
  const text = (manifest && manifest.description) || (entry && entry.description) || '';
  const summary = String(text).replace(/\s+/g, ' ').trim();
  return summary.length > CATALOG_SUMMARY_CHARS ? summary.slice(0, CATALOG_SUMMARY_CHARS - 1) + '…' : summary;
}

function toolCatalog(deferred) {
  const groups = [];
  const byId = new Map();
  for (const tool of deferred) {
    let group = byId.get(tool.connector_id);
    if (!group) {
      group = { id: tool.connector_id, names: [] };
      byId.set(tool.connector_id, group);
      groups.push(group);
    }
    group.names.push(tool.tool_name);
  }
  for (const group of groups) {
    group.cost = compressNames(group.names, Infinity).text.length + 2;
  }
  let remaining = CATALOG_NAME_BUDGET_CHARS;
  const byCost = groups.slice().sort((a, b) => a.cost - b.cost);
  byCost.forEach((group, index) => {
    const budget = Math.floor(remaining / (byCost.length - index));
    group.compressed = compressNames(group.names, budget);
    remaining -= group.compressed.text.length + 2;
  });
  const entries = groups.map((group) => {
    const manifest = manifests.find((entry) => entry.id === group.id);
    const name = (manifest && manifest.display_name) || group.id;
    const summary = connectorSummary(group.id);
    const { text, omitted } = group.compressed;
    let tools;
    if (text === '') {
      tools = group.names.length + ' tools';
    } else {
      tools = omitted > 0 ? text + ', and ' + omitted + ' more' : text;
    }
    return '- ' + name + ' (connector "' + group.id + '")' + (summary ? ': ' + summary : '') + '\n  Tools: ' + tools;
  });
  return ['Braces group names with a shared start: get_{matter,task} means get_matter and get_task.']
    .concat(entries)
    .join('\n');
}

function searchTerms(text) {
  return String(text)
    .replace(/([a-z])([A-Z])/g, '$1 $2')
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter((term) => term !== '');
}

function searchScore(tool, terms) {
  const nameTerms = searchTerms(tool.tool_name);
  const manifest = manifests.find((entry) => entry.id === tool.connector_id);
  const connectorText = (tool.connector_id + ' ' + ((manifest && manifest.display_name) || '')).toLowerCase();
  const toolText = ((tool.title || '') + ' ' + (tool.description || '')).toLowerCase();
  let score = 0;
  for (const term of terms) {
    if (nameTerms.includes(term)) {
      score += 4;
    } else if (nameTerms.some((nameTerm) => nameTerm.startsWith(term) || term.startsWith(nameTerm))) {
      score += 2;
    } else if (connectorText.includes(term)) {
      score += 2;
    } else if (toolText.includes(term)) {
      score += 1;
    }
  }
  return score;
}

function describeTool(tool) {
  return {
    name: tool.name,
    description: tool.description || '',
    parameters: tool.input_schema || { type: 'object', properties: {} },
  };
}

function lookUpTools(names, connector, deferrable) {
  const found = [];
  const missing = [];
  for (const name of names.slice(0, MAX_SEARCH_LIMIT)) {
    const matches = deferrable.filter((tool) => tool.name === name ||
        (tool.tool_name === name && (connector === undefined || tool.connector_id === connector)));
    if (matches.length === 0) {
      missing.push(name);
    }
    for (const tool of matches) {
      if (!found.includes(tool)) {
        found.push(tool);
      }
    }
  }
  const notes = [];
  if (missing.length > 0) {
    notes.push('Not found: ' + missing.join(', ') + '. Search with a query instead.');
  }
  if (names.length > MAX_SEARCH_LIMIT) {
    notes.push('Only the first ' + MAX_SEARCH_LIMIT + ' names were looked up.');
  }
  const answer = { tools: found.map(describeTool) };
  if (notes.length > 0) {
    answer.note = notes.join(' ');
  }
  return answer;
}

function searchDeferredTools(input, deferrable) {
  const args = input || {};
  const query = typeof args.query === 'string' ? args.query.trim() : '';
  const connector = typeof args.connector === 'string' ? args.connector : undefined;
  const names = Array.isArray(args.names) ? args.names.filter((name) => typeof name === 'string' && name !== '') : [];
  if (names.length > 0) {
    return lookUpTools(names, connector, deferrable);
  }
  let limit = typeof args.limit === 'number' ? Math.floor(args.limit) : DEFAULT_SEARCH_LIMIT;
  if (!limit || Number.isNaN(limit)) {
    limit = DEFAULT_SEARCH_LIMIT;
  }
  limit = Math.min(MAX_SEARCH_LIMIT, Math.max(1, limit));
  const terms = searchTerms(query);
  const candidates = deferrable.filter((tool) => connector === undefined || tool.connector_id === connector)
                       .map((tool, index) => {
                         let score;
                         if (query !== '' && (tool.tool_name === query || tool.name === query)) {
                           score = Number.MAX_SAFE_INTEGER;
                         } else {
                           score = terms.length > 0 ? searchScore(tool, terms) : 1;
                         }
                         return { tool, score, index };
                       })
                       .filter((candidate) => candidate.score > 0)
                       .sort((a, b) => b.score - a.score || a.index - b.index);
  const answer = { tools: candidates.slice(0, limit).map((candidate) => describeTool(candidate.tool)) };
  if (candidates.length === 0) {
    answer.note = 'No tool matches. Try other words, or pass a connector with an empty query to list its tools.';
  } else if (candidates.length > limit) {
    answer.note = (candidates.length - limit) + ' more tools match; refine the query or raise the limit.';
  }
  return answer;
}

// ---- running tools

function serializeToolResult(result) {
  if (typeof result === 'string') {
    return result;
  }
  try {
    const json = JSON.stringify(result);
    if (typeof json === 'string') {
      return json;
    }
  } catch (_) {
    // Falls through to the plain text form.
  }
  return String(result);
}

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

function serializeBoundedToolError(message) {
  const whole = JSON.stringify({ error: message });
  if (utf8Length(whole) <= ERROR_BYTE_LIMIT) {
    return whole;
  }
  const characters = Array.from(String(message));
  const candidate = (count) => {
    const tail = Math.floor(count / 4);
    const head = count - tail;
    return JSON.stringify({
      error: characters.slice(0, head).join('') + ERROR_TRUNCATION_NOTICE +
        (tail > 0 ? characters.slice(characters.length - tail).join('') : ''),
    });
  };
  let low = 0;
  let high = characters.length;
  let best = null;
  while (low <= high) {
    const middle = Math.floor((low + high) / 2);
    const text = candidate(middle);
    if (utf8Length(text) <= ERROR_BYTE_LIMIT) {
      best = text;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return best === null ? JSON.stringify({ error: ERROR_TRUNCATION_NOTICE }) : best;
}

function isSearchTool(name) {
  return name === SEARCH_TOOL || name === CALL_TOOL;
}

function isNativeTool(name) {
  return (isDesktopMode() && isSearchTool(name)) || nativeTools.some((tool) => tool.name === name);
}

function isAvailableTool(name) {
  const mapped = name === 'browser_fetch' ? 'browser__fetch' : name === 'browser_navigate' ? 'browser__navigate' : name;
  return (isDesktopMode() && isSearchTool(mapped)) || availableTools.some((tool) => tool.name === mapped);
}

async function dispatchNativeTool(name, input, scheduleContext, fileTransport, options) {
  const mapped = LEGACY_TOOL_NAMES[name] || name;
  const parts = parseNamespaced(mapped);
  if (parts === null) {
    throw new Error('Invalid native tool name: ' + name);
  }
  if (isDesktopMode()) {
    const args = {
      connectorId: parts.connectorId,
      toolName: parts.toolName,
      input: input,
      fileTransport: fileTransport === true,
    };
    if (scheduleContext) {
      args.scheduleContext = scheduleContext;
    }
    if (options && typeof options.conversationId === 'string' && options.conversationId !== '') {
      args.conversationId = options.conversationId;
    }
    return callCommand('invoke_tool', args);
  }
  if (scheduleContext) {
    throw new Error('Scheduled tool execution requires Zelvo Desktop.');
  }
  const answer = await gatewayFetch('/invoke', {
    method: 'POST',
    body: JSON.stringify({ connector_id: parts.connectorId, tool_name: parts.toolName, input: input }),
  });
  if (answer !== null) {
    return answer;
  }
  if (parts.connectorId === 'browser' && parts.toolName === 'fetch') {
    return browserClientFetch(input || {});
  }
  throw new Error('Connector "' + parts.connectorId +
    '" is not available in the browser. Use Zelvo Desktop or connect via the Zelvo web settings.');
}

function parseToolCallArguments(value) {
  if (value === undefined || value === null || value === '') {
    return {};
  }
  if (typeof value === 'string') {
    try {
      return JSON.parse(value);
    } catch (error) {
      throw new Error('Invalid tool call arguments JSON: ' + error.message);
    }
  }
  return value;
}

function normalizeToolCall(toolCall) {
  const call = toolCall || {};
  const fn = call.function || call;
  const name = fn.name || call.name;
  if (!name) {
    throw new Error('Tool call is missing function name');
  }
  const id = call.id !== undefined ? call.id : call.tool_call_id !== undefined ? call.tool_call_id : null;
  return { id, name, args: parseToolCallArguments(fn.arguments !== undefined ? fn.arguments : call.arguments) };
}

function errorMessage(id, name, content) {
  return { role: 'tool', tool_call_id: id, name: name, content: content, is_error: true };
}

async function runSearchToolCall(call, scheduleContext, options) {
  const { deferrable } = toolSetFor(scheduleContext);
  if (call.name === SEARCH_TOOL) {
    return {
      role: 'tool',
      tool_call_id: call.id,
      name: call.name,
      content: serializeToolResult(searchDeferredTools(call.args, deferrable)),
    };
  }
  const requested = typeof call.args.name === 'string' ? call.args.name : '';
  let target = requested;
  if (!isAvailableTool(requested)) {
    const owners = deferrable.filter((tool) => tool.tool_name === requested);
    if (owners.length === 1) {
      target = owners[0].name;
    }
  }
  if (target === '' || isSearchTool(target)) {
    return errorMessage(
      call.id, call.name, serializeToolResult({ error: 'Pass the name of a tool returned by ' + SEARCH_TOOL + '.' }));
  }
  const message = await executeToolCall(
    { id: call.id, name: target, arguments: call.args.arguments === undefined ? {} : call.args.arguments },
    scheduleContext, options);
  return Object.assign({}, message, { name: call.name });
}

async function executeToolCall(toolCall, scheduleContext, options) {
  const call = normalizeToolCall(toolCall);
  if (isDesktopMode() && isSearchTool(call.name)) {
    return runSearchToolCall(call, scheduleContext, options);
  }
  if (!isAvailableTool(call.name)) {
    return errorMessage(call.id, call.name, serializeToolResult({
      error: 'Native tool "' + call.name + '" is not available (connector may need setup)',
    }));
  }
  try {
    const answer = await dispatchNativeTool(call.name, call.args, scheduleContext, true, options);
    const message = { role: 'tool', tool_call_id: call.id, name: call.name };
    if (isDesktopMode() && answer && typeof answer === 'object' && 'file_transport' in answer) {
      if (answer.file_transport === true) {
        message.content = '[File conversion pending]';
        message.fileTransfer = answer.value;
      } else {
        message.content = serializeToolResult(answer.value);
      }
    } else {
      message.content = serializeToolResult(answer);
    }
    return message;
  } catch (error) {
    const text = error && typeof error === 'object' && 'message' in error ? error.message : String(error);
    return errorMessage(call.id, call.name, serializeBoundedToolError(text));
  }
}

function executeToolCalls(toolCalls, scheduleContext, options) {
  if (!Array.isArray(toolCalls) || toolCalls.length === 0) {
    return Promise.resolve([]);
  }
  return Promise.all(toolCalls.map((call) => executeToolCall(call, scheduleContext, options)));
}

// The browser's own fetch tool: the page at `input.url` as text, HTML or JSON.
async function browserClientFetch(input) {
  const response = await fetch(input.url, { credentials: 'omit' });
  const body = await response.text();
  const format = input.format || 'text';
  let content;
  if (format === 'html') {
    content = body;
  } else if (format === 'json') {
    try {
      content = JSON.parse(body);
    } catch (_) {
      content = { raw: body };
    }
  } else {
    const text = body.replace(/<(script|style|noscript|svg|head)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '')
                   .replace(/<[^>]*>/g, '')
                   .replace(/\s+/g, ' ')
                   .trim();
    content = text.length > MAX_TEXT_CHARS ? text.slice(0, MAX_TEXT_CHARS) + '\n\n[truncated: ' + text.length +
        ' characters in page, showing first ' + MAX_TEXT_CHARS + ']'
                                           : text;
  }
  return {
    url: input.url,
    status: response.status,
    content_type: response.headers.get('content-type') || '',
    format: format,
    content: content,
  };
}

// ---- connecting, schedules, settings, catalogue

async function connectConnector(connectorId, credentials) {
  if (isDesktopMode()) {
    return callCommand('connect_connector', { connectorId, credentials });
  }
  const result = await gatewayFetch('/authenticate', {
    method: 'POST',
    body: JSON.stringify({ connector_id: connectorId, credentials: credentials }),
  });
  if (result === null) {
    throw new Error('Connector authentication requires the Zelvo gateway or Zelvo Desktop.');
  }
  await loadRegistry();
  return result;
}

async function disconnectConnector(connectorId) {
  if (isDesktopMode()) {
    return callCommand('disconnect_connector', { connectorId });
  }
  const result = await gatewayFetch('/disconnect', {
    method: 'POST',
    body: JSON.stringify({ connector_id: connectorId }),
  });
  if (result === null) {
    throw new Error('Connector disconnect requires the Zelvo gateway or Zelvo Desktop.');
  }
  await loadRegistry();
  return result;
}

async function registerScheduleExecutionContext(input) {
  if (!isDesktopMode()) {
    throw new Error('Scheduled tool execution requires Zelvo Desktop.');
  }
  const answer = await callCommand('register_schedule_execution_context', input);
  const runId = answer && answer.runId;
  runConnectors.delete(runId);
  runConnectors.set(runId, {
    connectors: new Set((input && input.connectorIds) || []),
    readOnly: new Set((input && input.readOnlyConnectorIds) || []),
  });
  if (runConnectors.size > MAX_TRACKED_RUNS) {
    runConnectors.delete(runConnectors.keys().next().value);
  }
  return answer;
}

function openSettings(tab, connectorId) {
  if (!isDesktopMode()) {
    return failure('Opening the settings page requires Zelvo Desktop.');
  }
  if (connectorId !== undefined && connectorId !== null && !CONNECTOR_ID.test(String(connectorId))) {
    return failure('Invalid connector id.');
  }
  const target = connectorId !== undefined && connectorId !== null ? SETTINGS_CONNECTOR_TAB_PREFIX + connectorId : tab;
  return callCommand('open_settings_window', { source: 'app-ui', tab: target === undefined ? null : target });
}

function getCatalog() {
  const entries = new Map();
  const featured = getFeaturedMcpServers(desktopFeatureFlags.experimentalConnectors === true);
  for (const entry of BUILTIN_CONNECTORS.concat(featured)) {
    const copy = Object.assign({}, entry);
    delete copy.iconSrc;
    copy.icon = CONNECTOR_ICONS[entry.iconSrc];
    copy.registered = false;
    copy.tools = [];
    entries.set(entry.id, copy);
  }
  for (const manifest of manifests) {
    const entry = catalogEntryOf(manifest.id);
    entries.set(manifest.id, {
      id: manifest.id,
      server_id: manifest.server_id,
      category: (entry && entry.category) || manifest.category || 'custom',
      icon: manifest.icon || (entry && CONNECTOR_ICONS[entry.iconSrc]) || (entry && entry.icon),
      name: manifest.display_name,
      description: manifest.description || (entry && entry.description) || '',
      url: entry ? entry.url : undefined,
      registered: true,
      enabled: manifest.enabled !== false,
      readiness: manifest.readiness ? Object.assign({}, manifest.readiness) : manifest.readiness,
      status: manifest.status ? Object.assign({}, manifest.status) : manifest.status,
      tools: (manifest.tools || []).map((tool) => ({
        name: tool.name,
        title: tool.title,
        description: tool.description,
        read_only: tool.read_only,
      })),
    });
  }
  return {
    categories: CONNECTOR_CATEGORIES.map((category) => Object.assign({}, category)),
    connectors: Array.from(entries.values()),
  };
}

// ---- start

const TELEMETRY_ACTIONS = ['added', 'removed'];
const TELEMETRY_KINDS = ['catalog', 'mcp'];

function relayEvents() {
  const reload = () => {
    loadRegistry().catch(() => {});
  };
  const relays = [
    ['connector:changed', reload],
    ['connectors:changed', reload],
    [
      'telemetry:connector',
      (event) => {
        const payload = (event && event.payload) || {};
        if (TELEMETRY_ACTIONS.includes(payload.action) && TELEMETRY_KINDS.includes(payload.kind)) {
          window.dispatchEvent(
            new CustomEvent('zelvo:connector-' + payload.action, { detail: { kind: payload.kind } }));
        }
      }
    ],
    [
      'tool:approval_request',
      (event) => {
        const payload = (event && event.payload) || {};
        const detail = {
          requestId: payload.request_id,
          connectorId: payload.connector_id,
          toolName: payload.tool_name,
          input: payload.input,
        };
        if (payload.reason !== undefined) {
          detail.reason = payload.reason;
        }
        if (payload.conversation_id !== undefined) {
          detail.conversationId = payload.conversation_id;
        }
        window.dispatchEvent(new CustomEvent('zelvo:tool-approval-request', { detail }));
      }
    ],
    [
      'tool:approval_resolved',
      (event) => {
        const payload = (event && event.payload) || {};
        const detail = { requestId: payload.request_id, approved: payload.approved };
        if (payload.conversation_id !== undefined) {
          detail.conversationId = payload.conversation_id;
        }
        window.dispatchEvent(new CustomEvent('zelvo:tool-approval-resolved', { detail }));
      }
    ],
  ];
  return relays.reduce(
    (previous, [event, handler]) => previous.then(() => bridgeListen(event, handler)).catch(() => {}),
    Promise.resolve());
}

async function init() {
  const loaded = await loadRegistry();
  const zelvo = ZELVO();
  if (isDesktopMode() && zelvo && typeof zelvo.listen === 'function') {
    await relayEvents();
  }
  return loaded;
}

function ensureInit() {
  if (initPromise === null) {
    initPromise = init().catch((error) => {
      initPromise = null;
      connectorsLogWarn('[ZelvoConnectors] init failed:', error);
      throw error;
    });
  }
  return initPromise;
}

function unavailableInBrowser(text) {
  return () => failure(text);
}

function buildZelvoConnectors() {
  const desktop = isDesktopMode();
  const api = {
    ready: ensureInit(),
    init,
    loadRegistry,
    setFeatureFlags: async (flags) => {
      if (!isDesktopMode()) {
        return undefined;
      }
      await api.ready;
      await callCommand('set_desktop_feature_flags', { flags });
      return loadRegistry();
    },
    getNativeTools: () => nativeTools,
    getAvailableTools: () => availableTools,
    getManifests: () => manifests,
    getConnectors: () => manifests.filter((manifest) => manifest.readiness && manifest.readiness.state === 'ready'),
    setConnectorEnabled: (connectorId, enabled) => isDesktopMode()
      ? callCommand('set_connector_enabled', { connectorId, enabled })
      : failure('Enabling or disabling connectors requires Zelvo Desktop.'),
    setToolPolicy: (connectorId, toolName, policy) => isDesktopMode()
      ? callCommand('set_tool_policy', { connectorId, toolName, policy })
      : failure('Setting tool approval policy requires Zelvo Desktop.'),
    respondToolApproval: (requestId, approved, always) => isDesktopMode()
      ? callCommand('respond_tool_approval', { requestId, approved, always: always === true })
      : failure('Responding to tool approvals requires Zelvo Desktop.'),
    getFlatApiTools: () => toFlatApiTools(advertisedTools),
    getOpenAITools: (scheduleContext) => toolSetFor(scheduleContext).advertised,
    toFlatApiTool,
    toFlatApiTools,
    toOpenAITool,
    toOpenAITools,
    ensureOpenAIToolShape,
    normalizeParameters,
    isNativeTool,
    isAvailableTool,
    dispatchNativeTool: (name, input, scheduleContext, fileTransport, options) =>
      dispatchNativeTool(name, input, scheduleContext, fileTransport === true, options),
    executeToolCall,
    executeToolCalls,
    scheduleExecutionCapabilities: { readOnlyConnectors: desktop, scopedTools: desktop },
    registerScheduleExecutionContext,
    connectConnector,
    disconnectConnector,
    openSettings,
    getCatalog,
  };
  if (desktop) {
    api.exportPdf = (html, options) => callCommand('export_pdf', {
      html,
      fileName: options && options.fileName,
      title: (options && options.title) || null,
    });
  }
  api.isDesktop = desktop;
  api.isBrowser = !desktop;
  return api;
}

function publishExternalTools(api) {
  publicNamespace().external_tools = {
    ready: api.ready,
    getTools: api.getOpenAITools,
    getOpenAITools: api.getOpenAITools,
    getFlatApiTools: api.getFlatApiTools,
    getAvailableTools: api.getAvailableTools,
    isNativeTool: isAvailableTool,
    executeToolCall,
    executeToolCalls,
    completeFileRead: (resultId, value) =>
      dispatchNativeTool('tool_results__complete_file', { result_id: resultId, value: value }, undefined, false),
    scheduleExecutionCapabilities: { readOnlyConnectors: true, scopedTools: true },
    registerScheduleExecutionContext,
  };
}

const zelvoConnectors = buildZelvoConnectors();
zelvoConnectors.ready.catch(() => {});
window.ZelvoConnectors = zelvoConnectors;
if (zelvoConnectors.isDesktop) {
  publishExternalTools(zelvoConnectors);
}
ensureInit().catch(() => {});
