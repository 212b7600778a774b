// The comparison of bench/schedules_bench.cpp's NextOccurrences: the same occurrences (the next 50 of daily,
// weekly and monthly expressions in the same 20 zones, each chain started from the same 12 instants of 2025)
// computed with the npm cron-parser (tests/package.json). Prints occurrences per second for each kind and a
// digest of the occurrences of one pass, to check that both computed the same instants.
//
//   node bench/cron_parser_bench.mjs        (after scripts/install-deps.sh)

import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'package.json'));
const { CronExpressionParser } = require('cron-parser');

const zones = ['Europe/Zurich', 'Europe/London', 'Europe/Berlin', 'Europe/Moscow', 'America/New_York',
  'America/Chicago', 'America/Denver', 'America/Los_Angeles', 'America/Sao_Paulo', 'America/Santiago',
  'Asia/Tokyo', 'Asia/Kolkata', 'Asia/Shanghai', 'Asia/Tehran', 'Australia/Sydney', 'Australia/Lord_Howe',
  'Pacific/Auckland', 'Pacific/Chatham', 'Africa/Cairo', 'UTC'];
const expressions = [['daily', '0 30 2 * * *'], ['weekly', '0 15 9 * * 1,3,5'], ['monthly', '0 45 23 1,15,31 * *']];
const starts = Array.from({ length: 12 }, (_, i) => `2025-${String(i + 1).padStart(2, '0')}-15T13:17:00Z`);
const perChain = 50;

function pass(expression) {
  let digest = 0n;
  for (const tz of zones) {
    for (const start of starts) {
      const interval = CronExpressionParser.parse(expression, { currentDate: start, tz });
      for (let i = 0; i < perChain; i++)
        digest += BigInt(interval.next().getTime() / 1000);
    }
  }
  return digest;
}

for (const [name, expression] of expressions) {
  const digest = pass(expression);
  let occurrences = 0;
  const began = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 2_000_000_000n) {
    pass(expression);
    occurrences += zones.length * starts.length * perChain;
    elapsed = process.hrtime.bigint() - began;
  }
  const rate = occurrences / (Number(elapsed) / 1e9);
  console.log(`${name}: ${Math.round(rate)} occurrences/s, digest ${digest}`);
}
