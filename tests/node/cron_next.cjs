// Next runs of cron expressions by an independent implementation
// (cron-parser), for the C++ cron tests to compare against.
//
//   node cron_next.cjs <node_modules folder> < cases.json
//
// Input: a JSON list of {"expr", "tz", "from" (Unix ms), "count"}.
// Output: one JSON list per case, in order: the next `count` runs in Unix ms,
// or the string "invalid" when the library refuses the expression; a list
// ends in null where the library gives up searching.
'use strict';
const path = require('path');
const { CronExpressionParser } = require(path.resolve(process.argv[2], 'cron-parser'));

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map(({ expr, tz, from, count }) => {
    let it;
    try {
      it = CronExpressionParser.parse(expr, { currentDate: new Date(from), tz });
    } catch (e) {
      return 'invalid';
    }
    const runs = [];
    try {
      for (let i = 0; i < count; i++) runs.push(it.next().getTime());
    } catch (e) {
      runs.push(null);  // the library gave up searching
    }
    return runs;
  });
  process.stdout.write(JSON.stringify(out));
});
