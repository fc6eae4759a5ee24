// Compiles a JSON Schema with an independent validator (ajv, strict mode) and
// checks instances against it, for the C++ tests of tool input schemas.
//
//   node validate_schema.cjs <node_modules folder> < request.json
//
// Input: {"schema": <schema>, "instances": [<value>, ...]}.
// Output: {"compiled": true, "valid": [true|false, ...]} or
// {"compiled": false, "error": "<why the schema was refused>"}.
'use strict';
const path = require('path');
const Ajv = require(path.resolve(process.argv[2], 'ajv'));

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const { schema, instances } = JSON.parse(input);
  const ajv = new Ajv({ strict: true, allErrors: true });
  let validate;
  try {
    validate = ajv.compile(schema);
  } catch (e) {
    process.stdout.write(JSON.stringify({ compiled: false, error: e.message }));
    return;
  }
  const valid = instances.map((v) => validate(v));
  process.stdout.write(JSON.stringify({ compiled: true, valid }));
});
