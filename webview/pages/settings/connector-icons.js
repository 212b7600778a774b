// Settings page: the connectors' icon tiles, from the build's icon table.

import {el} from './dom.js';
import {CONNECTOR_ICONS} from 'build:connector-icons';

// The icon of a user's own tool server.
export const CUSTOM_SERVER_ICON = 'images/connectors/mcp.svg';

// An icon element: the image when there is one (the emoji when it fails to load), else the emoji. Images are the
// data URLs of the build's icon table (every mark shipped in dist/images/connectors/); an image not shipped gets the
// emoji at once.
export function connectorIcon(entry, className) {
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
