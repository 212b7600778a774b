// Scheduled tasks: publishes window.ZelvoSchedules, through which the hosted web application drives the
// program's scheduled tasks (the six "schedule_*" commands), and hands it the program's notice that runs are
// waiting ("schedules:work_available").
//
// Installed only in the top-level document, and only when the page interface is there; otherwise nothing is
// defined. The program's side keeps the connection: this script keeps no state of it and passes every notice on.
// The page's listeners live as long as the document; the event subscription is made by the first connect and
// shared by the later ones (a failed subscription is forgotten, so the next connect tries again).

import {bridgeListen} from '../shared/listen.js';
import {logWarn} from '../shared/log.js';
import {bridgeInvoke, ZELVO} from '../shared/page-interface.js';

const WORK_AVAILABLE_EVENT = 'schedules:work_available';
const REPLACE_WITHOUT_LIST =
  'replaceSchedules needs schedules as an array; pass an empty array to remove every schedule';

// The keys of a schedule as the program reads them, from the page's own names; other keys are dropped. What is no
// object goes as it is, for the program to refuse with its argument error (the promise rejects, nothing throws).
function scheduleForProgram(schedule) {
  if (schedule === null || typeof schedule !== 'object') {
    return schedule;
  }
  return {
    id: schedule.id,
    timing_revision: schedule.timingRevision,
    enabled: schedule.enabled,
    timing: schedule.timing,
    missed_run_policy: schedule.missedRunPolicy,
  };
}

function installSchedules() {
  const workListeners = new Set();
  let subscription = null; // the promise of the one subscription, while it has not failed

  function deliverWork(event) {
    const payload = event && event.payload;
    if (payload === null || typeof payload !== 'object' || typeof payload.connectionId !== 'string') {
      return;
    }
    for (const listener of Array.from(workListeners)) {
      try {
        listener({ connectionId: payload.connectionId });
      } catch (error) {
        logWarn('[ZelvoSchedules] work listener failed', error);
      }
    }
  }

  function subscribe() {
    if (subscription === null) {
      subscription = bridgeListen(WORK_AVAILABLE_EVENT, deliverWork).catch((error) => {
        subscription = null;
        throw error;
      });
    }
    return subscription;
  }

  const schedules = {
    connect(input) {
      return subscribe().then(() => bridgeInvoke('schedule_connect', input));
    },
    replaceSchedules(input) {
      // The list replaces every schedule: a call without one is refused rather than read as an empty list,
      // which would delete them all and skip their waiting runs.
      if (!input || !Array.isArray(input.schedules)) {
        return Promise.reject(new TypeError(REPLACE_WITHOUT_LIST));
      }
      return bridgeInvoke('schedule_replace', {
        connectionId: input.connectionId,
        schedules: input.schedules.map(scheduleForProgram),
      });
    },
    runNow(input) {
      return bridgeInvoke('schedule_run_now', input);
    },
    getPendingRuns(input) {
      return bridgeInvoke('schedule_pending', input);
    },
    getUnsettledRuns(input) {
      return bridgeInvoke('schedule_unsettled', input);
    },
    reportRunStatus(input) {
      return bridgeInvoke('schedule_report_status', input);
    },
    onWorkAvailable(callback) {
      workListeners.add(callback);
      return () => {
        workListeners.delete(callback);
      };
    },
  };
  window.ZelvoSchedules = Object.freeze(schedules);
}

function startSchedules() {
  if (window.top !== window.self) {
    return;
  }
  const zelvo = ZELVO();
  if (!zelvo || typeof zelvo.invoke !== 'function') {
    return;
  }
  installSchedules();
}

startSchedules();
