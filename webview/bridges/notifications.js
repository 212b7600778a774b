// Desktop notifications: publishes window.ZelvoNotifications, through which the hosted web application shows
// notifications on the desktop and asks whether it may (the four "desktop_notification_*" commands).
//
// Installed only in the top-level document, and only when the page interface is there; otherwise nothing is
// defined. A notification is always shown for the account the page is signed in with: show() takes the user id
// from the account-identity bridge, over any userId the caller passes, and refuses when no account is signed in.

import {bridgeInvoke, ZELVO} from '../shared/page-interface.js';

function signedInUserId() {
  const identity = window.__zelvoAccountIdentity;
  const resolved = identity && typeof identity.resolve === 'function' ? identity.resolve() : null;
  return resolved ? resolved.userId : undefined;
}

function installNotifications() {
  const notifications = {
    getPermissionState() {
      return bridgeInvoke('desktop_notification_permission_state', {});
    },
    isPermissionGranted() {
      return bridgeInvoke('desktop_notification_permission', { request: false });
    },
    requestPermission() {
      return bridgeInvoke('desktop_notification_permission', { request: true });
    },
    openSettings() {
      return bridgeInvoke('desktop_notification_open_settings', {});
    },
    show(input) {
      const userId = signedInUserId();
      if (!userId) {
        return Promise.reject(new Error('No account is signed in'));
      }
      return bridgeInvoke('desktop_notification_show', Object.assign({}, input, { userId }));
    },
  };
  window.ZelvoNotifications = Object.freeze(notifications);
}

function startNotifications() {
  if (window.top !== window.self) {
    return;
  }
  const zelvo = ZELVO();
  if (!zelvo || typeof zelvo.invoke !== 'function') {
    return;
  }
  installNotifications();
}

startNotifications();
