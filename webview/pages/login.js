// Sign-in page. One button: the first successful click starts a browser sign-in ("start_browser_login" with
// redeem false); every click after that (the button then reads "I've signed in") asks the program to hand the
// pending sign-in over at once (redeem true). When the sign-in is handed over the program navigates this web
// view to the web application, which ends the page: there is no success state here.
//
// The button is never disabled and a click while an earlier call is open is not refused: each click sends the
// state as it is at that moment, so two quick first clicks both send redeem false.

import {logError} from '../shared/log.js';
import {bridgeInvoke} from '../shared/page-interface.js';

const SIGN_IN_TEXT = 'Sign in with your browser';
const SIGNED_IN_TEXT = "I've signed in";

const HINTS = {
  idle: { text: '', className: 'login-hint' },
  waiting: {
    text: 'Finish signing in, in your browser. This window continues automatically.',
    className: 'login-hint waiting',
  },
  failed: {
    text: 'Something went wrong starting sign-in. Please try again.',
    className: 'login-hint failed',
  },
};

const signInButton = document.getElementById('sign-in');
const hint = document.getElementById('hint');

// True once a call of start_browser_login has succeeded; never reset.
let started = false;

function showHint(state) {
  hint.textContent = HINTS[state].text;
  hint.className = HINTS[state].className;
}

function signIn() {
  bridgeInvoke('start_browser_login', { redeem: started })
    .then(
      () => {
        started = true;
        signInButton.textContent = SIGNED_IN_TEXT;
        showHint('waiting');
      },
      (error) => {
        logError('sign-in request failed', error);
        showHint('failed');
        if (!started) {
          signInButton.textContent = SIGN_IN_TEXT;
        }
      },
    );
}

signInButton.addEventListener('click', signIn);
