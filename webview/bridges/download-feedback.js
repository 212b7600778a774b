// Download feedback: publishes window.__zelvoDownloadFeedback, which the program calls with the record of each
// finished download ({id, name, success, mac}). Each record becomes a card in the page's corner, drawn in a closed
// shadow root: "Downloaded <name>" with a "Show in folder" button (the "reveal_download" command), or the failure.
//
// Installed only in the top-level document. Records that arrive before the document has a body wait for its
// DOMContentLoaded and are then shown in order. At most three cards are shown: a fourth dismisses the oldest. A
// card dismisses itself 8 seconds after it is shown, unless the pointer is over it or the keyboard focus is in it;
// when both have left, the full 8 seconds start again. Names go in as text, and every style goes through the CSSOM,
// so neither page markup nor the web application's style policy can change a card.

import {bridgeInvoke} from '../shared/page-interface.js';

const FEEDBACK_DISMISS_MS = 8000;
const FEEDBACK_MAX_CARDS = 3;
const FEEDBACK_HOST_STYLE = 'position:fixed;bottom:24px;right:24px;z-index:2147483647;max-width:calc(100vw - 48px)';
const FEEDBACK_SHEET = `
.stack { display: flex; flex-direction: column; gap: 8px; }
.card {
  width: 360px; max-width: calc(100vw - 48px); box-sizing: border-box; padding: 16px;
  border: 1px solid var(--border-norm, #7775); border-radius: 12px;
  background: var(--background-norm, #fff); color: var(--text-norm, #222);
  box-shadow: 0 6px 24px #0003; font: 14px/1.5 system-ui, sans-serif;
}
.message { margin: 0 0 8px 0; overflow-wrap: anywhere; }
.actions { display: flex; gap: 12px; }
button {
  font: inherit; color: inherit; border: none; border-radius: 5px; padding: 4px 8px;
  background: var(--background-weak, #efedf7); cursor: pointer;
}
button:focus-visible { outline: 2px solid var(--interaction-norm, #9b81ff); outline-offset: 2px; }
.dismiss { margin-left: auto; }
`;

function installDownloadFeedback() {
  const queued = [];
  let stack = null; // the column of cards, once the host exists

  function ensureStack() {
    if (stack) {
      return stack;
    }
    const host = document.createElement('div');
    host.style.cssText = FEEDBACK_HOST_STYLE;
    const root = host.attachShadow({ mode: 'closed' });
    if (typeof CSSStyleSheet === 'function' && 'adoptedStyleSheets' in root) {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(FEEDBACK_SHEET);
      root.adoptedStyleSheets = [sheet];
    } else {
      const style = document.createElement('style');
      style.textContent = FEEDBACK_SHEET;
      root.appendChild(style);
    }
    stack = document.createElement('div');
    stack.className = 'stack';
    root.appendChild(stack);
    document.body.appendChild(host);
    return stack;
  }

  function messageOf(result) {
    if (!result.success) {
      return 'Couldn\u2019t download the file. Please try again.';
    }
    return typeof result.name === 'string' ? 'Downloaded ' + result.name : 'File downloaded';
  }

  function show(result) {
    const column = ensureStack();
    while (column.children.length >= FEEDBACK_MAX_CARDS) {
      column.firstElementChild.__dismiss();
    }
    const card = document.createElement('div');
    card.className = 'card';
    card.setAttribute('role', result.success ? 'status' : 'alert');
    card.setAttribute('aria-live', result.success ? 'polite' : 'assertive');
    const message = document.createElement('p');
    message.className = 'message';
    message.textContent = messageOf(result);
    const actions = document.createElement('div');
    actions.className = 'actions';
    card.append(message, actions);

    let timer = null;
    let hovered = false;
    let focused = false;
    function stopTimer() {
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
    }
    function dismiss() {
      stopTimer();
      card.remove();
    }
    function startTimer() {
      stopTimer();
      timer = setTimeout(dismiss, FEEDBACK_DISMISS_MS);
    }
    card.__dismiss = dismiss;
    card.addEventListener('mouseenter', () => {
      hovered = true;
      stopTimer();
    });
    card.addEventListener('mouseleave', () => {
      hovered = false;
      if (!focused) {
        startTimer();
      }
    });
    card.addEventListener('focusin', () => {
      focused = true;
      stopTimer();
    });
    card.addEventListener('focusout', (event) => {
      if (event.relatedTarget && card.contains(event.relatedTarget)) {
        return;
      }
      focused = false;
      if (!hovered) {
        startTimer();
      }
    });

    if (result.success && typeof result.id === 'string') {
      const reveal = document.createElement('button');
      reveal.type = 'button';
      reveal.textContent = result.mac ? 'Show in Finder' : 'Show in folder';
      reveal.addEventListener('click', () => {
        reveal.disabled = true;
        bridgeInvoke('reveal_download', { id: result.id }).then(dismiss, () => {
          message.textContent = 'Couldn\u2019t find the file. It may have moved or been removed.';
          reveal.disabled = false;
        });
      });
      actions.appendChild(reveal);
    }
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'dismiss';
    close.textContent = 'Dismiss';
    close.addEventListener('click', dismiss);
    actions.appendChild(close);

    column.appendChild(card);
    startTimer();
  }

  function feedback(result) {
    if (result === null || typeof result !== 'object') {
      return;
    }
    if (!document.body) {
      if (queued.length === 0) {
        document.addEventListener('DOMContentLoaded', () => {
          for (const waiting of queued.splice(0)) {
            show(waiting);
          }
        }, { once: true });
      }
      queued.push(result);
      return;
    }
    show(result);
  }

  window.__zelvoDownloadFeedback = feedback;
}

if (window.top === window.self) {
  installDownloadFeedback();
}
