// Validates an OpenAPI document with @apidevtools/swagger-parser, then checks
// real answers against the schemas it describes with Ajv (JSON Schema
// 2020-12, the dialect of OpenAPI 3.1).
//
//   node check_openapi.js <document.json> <cases.json>
//
// cases.json: [{"name", "method", "path" (the document's path key), "status",
// "contentType", "body" (text), "request" (a JSON body sent, or null)}].
// Prints one line per problem and exits 1 when there is any.
'use strict';
const fs = require('fs');
const SwaggerParser = require('@apidevtools/swagger-parser');
const Ajv2020 = require('ajv/dist/2020');
const addFormats = require('ajv-formats');

async function main() {
  const [docFile, casesFile] = process.argv.slice(2);
  const doc = JSON.parse(fs.readFileSync(docFile, 'utf8'));
  const cases = JSON.parse(fs.readFileSync(casesFile, 'utf8'));
  const problems = [];
  try {
    await SwaggerParser.validate(structuredClone(doc));
  } catch (e) {
    console.log('document: ' + e.message);
    process.exit(1);
  }
  if (doc.openapi !== '3.1.0') problems.push('document: not OpenAPI 3.1.0 but ' + doc.openapi);
  const api = await SwaggerParser.dereference(structuredClone(doc));
  const ajv = new Ajv2020({strict: false, allErrors: true});
  addFormats(ajv);
  const check = (what, schema, value) => {
    const validate = ajv.compile(schema);
    if (!validate(value)) problems.push(what + ': ' + ajv.errorsText(validate.errors) + ' in ' + JSON.stringify(value).slice(0, 300));
  };
  for (const c of cases) {
    const op = (api.paths[c.path] || {})[c.method.toLowerCase()];
    if (!op) { problems.push(c.name + ': ' + c.method + ' ' + c.path + ' is not described'); continue; }
    if (c.request !== null && c.request !== undefined) {
      const body = op.requestBody && op.requestBody.content['application/json'];
      if (!body) problems.push(c.name + ': the request body is not described');
      else check(c.name + ' (request)', body.schema, c.request);
    }
    const answer = op.responses[String(c.status)];
    if (!answer) { problems.push(c.name + ': status ' + c.status + ' is not described for ' + c.method + ' ' + c.path); continue; }
    if (!answer.content) continue;
    const type = (c.contentType || '').split(';')[0].trim();
    const media = answer.content[type];
    if (!media) { problems.push(c.name + ': content type ' + type + ' is not described for ' + c.status); continue; }
    if (type === 'application/json') {
      let value;
      try { value = JSON.parse(c.body); } catch (e) { problems.push(c.name + ': the answer is no JSON'); continue; }
      check(c.name, media.schema, value);
    }
  }
  for (const p of problems) console.log(p);
  process.exit(problems.length ? 1 : 0);
}
main().catch(e => { console.log('check failed: ' + e.stack); process.exit(1); });
