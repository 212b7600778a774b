// Quick-ask page: one field in a pill. Enter hands the question to the main window ("inject_search") and puts
// the window away; Escape and losing the focus put it away too ("hide_search"). The pill is stowed (invisible)
// before the window hides, so that the next show starts from the stowed frame and fades in.

import {logError} from '../shared/log.js';
import {bridgeInvoke} from '../shared/page-interface.js';

const pill = document.getElementById('pill');
const field = document.getElementById('search');
const hint = document.getElementById('hint');
const askButton = document.getElementById('ask');

// One put-away at a time. One asked for while another is still finishing (the window shown again before the last
// hide was answered, then Escape) runs once that one ends, unless the pill is stowed by then anyway.
let hiding = false;
let hideAgain = false;

function showError(text) {
  hint.textContent = text;
  hint.hidden = text === '';
}

function reveal() {
  field.focus();
  if (pill.classList.contains('stowed')) {
    showError('');
    pill.classList.replace('stowed', 'appearing');
  }
}

// The next animation frame, or 50 ms when frames do not come (a hidden window gets none).
function nextFrame() {
  return new Promise((done) => {
    const timer = setTimeout(done, 50);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      done();
    });
  });
}

async function putAway() {
  if (hiding) {
    hideAgain = true;
    return;
  }
  hiding = true;
  try {
    if (pill.classList.contains('appearing')) {
      pill.classList.replace('appearing', 'stowed');
    } else {
      pill.classList.add('stowed');
    }
    field.value = '';
    showError('');
    await nextFrame();
    await nextFrame();
    if (!pill.classList.contains('stowed')) {
      return; // revealed again meanwhile
    }
    try {
      await bridgeInvoke('hide_search');
    } catch (error) {
      logError('could not hide search:', error);
      reveal();
    }
  } finally {
    hiding = false;
    if (hideAgain) {
      hideAgain = false;
      if (!pill.classList.contains('stowed')) {
        putAway();
      }
    }
  }
}

async function ask() {
  const query = field.value.trim();
  if (query === '') {
    return;
  }
  try {
    await bridgeInvoke('inject_search', { query });
  } catch (error) {
    showError(error instanceof Error ? error.message : String(error));
    return;
  }
  await putAway();
}

field.addEventListener('keydown', (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    ask();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    putAway();
  }
});
field.addEventListener('input', () => showError(''));
askButton.addEventListener('mousedown', (event) => event.preventDefault());
askButton.addEventListener('click', () => {
  field.focus();
  ask();
});
window.addEventListener('focus', reveal);
// Hiding the window takes its focus too: a blur while a put-away runs, or while the pill is stowed, is that hide's
// own and no reason to put away the window again (the hot key may have shown it meanwhile).
window.addEventListener('blur', () => {
  if (hiding || pill.classList.contains('stowed')) {
    return;
  }
  putAway();
});
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') {
    reveal();
  }
});
window.__zelvoRevealSearch = reveal;
reveal();
