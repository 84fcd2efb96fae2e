// The admin API's OpenAPI document: valid by a validator, its examples true to its schemas, and the
// live sandbox's answers true to it for every documented operation.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";

import { startSandbox } from "./harness.mjs";

let sandbox;
let doc;
let ajv;

before(async () => {
  sandbox = await startSandbox();
  const response = await fetch(`${sandbox.origin}/__sandbox/openapi.json`);
  assert.equal(response.status, 200);
  doc = await response.json();
  ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
  ajv.addSchema(doc, "openapi.json");
});

after(() => sandbox?.stop());

const pointer = (...parts) => parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");

// The documented response of an operation for `status`, with its $ref followed.
function documented(path, method, status) {
  let response = doc.paths[path]?.[method]?.responses?.[String(status)];
  assert.ok(response, `${method.toUpperCase()} ${path} does not document status ${status}`);
  if (response.$ref) response = doc.components.responses[response.$ref.split("/").pop()];
  return response;
}

function conforms(path, method, status, body) {
  const response = documented(path, method, status);
  const ref = doc.paths[path][method].responses[String(status)].$ref;
  const at = ref
    ? `openapi.json#/${pointer("components", "responses", ref.split("/").pop(), "content", "application/json", "schema")}`
    : `openapi.json#/${pointer("paths", path, method, "responses", status, "content", "application/json", "schema")}`;
  assert.ok(response.content?.["application/json"], `${method} ${path} ${status} documents no JSON body`);
  const validate = ajv.getSchema(at);
  assert.ok(validate(body), `${method.toUpperCase()} ${path} ${status}: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(body)}`);
}

test("the document is valid OpenAPI 3.1", async () => {
  const validator = new Validator();
  const result = await validator.validate(structuredClone(doc));
  assert.equal(validator.version, "3.1");
  assert.deepEqual(result.errors, undefined);
  assert.equal(result.valid, true);
});

test("every example fits the schema beside it", () => {
  const checked = [];
  const visit = (node, at) => {
    if (!node || typeof node !== "object") return;
    if (node.schema && (node.example !== undefined || node.examples)) {
      const validate = ajv.getSchema(`openapi.json#/${pointer(...at, "schema")}`);
      const examples = node.example !== undefined ? [node.example] : Object.values(node.examples).map((e) => e.value);
      for (const example of examples) {
        assert.ok(validate(example), `${at.join("/")}: ${ajv.errorsText(validate.errors)}`);
        checked.push(at.join("/"));
      }
    }
    for (const [key, value] of Object.entries(node)) visit(value, [...at, key]);
  };
  visit(doc.paths, ["paths"]);
  visit(doc.components.responses, ["components", "responses"]);
  assert.ok(checked.length > 0);
});

test("the sandbox answers every documented operation as documented", async () => {
  const seen = new Set();
  // Calls an operation with the admin token; checks the status is documented and the body fits.
  const check = async (method, template, path, status, body) => {
    const answer = await sandbox.admin(method.toUpperCase(), path, body);
    assert.equal(answer.status, status, `${method} ${path}: ${JSON.stringify(answer.json)}`);
    conforms(template, method, status, answer.json);
    seen.add(`${method} ${template}`);
    return answer.json;
  };

  // A payment held for review, and a few logged calls (one of them failed).
  const placed = await sandbox.kestrova("held", ["place-order", "--item-id", "6"]);
  const held = placed.json.id;
  assert.equal((await sandbox.kestrova("held", ["pay-order", "--order-id", String(held)])).json.status, "pending");
  assert.equal((await sandbox.kestrova("reader", ["place-order", "--item-id", "5"])).status, 3);

  const faults = "/__sandbox/faults";
  for (const example of Object.values(doc.paths[faults].post.requestBody.content["application/json"].examples)) {
    await check("post", faults, faults, 201, example.value);
  }
  await check("post", faults, faults, 422, { path: "no-slash", status: 99 });
  await check("get", faults, faults, 200);
  await check("delete", faults, faults, 200);

  const requests = "/__sandbox/requests";
  const log = await check("get", requests, `${requests}?limit=20`, 200);
  const summary = await check("get", requests, `${requests}?limit=20&view=summary`, 200);
  assert.deepEqual(summary.requests.map((entry) => entry.seq), log.requests.map((entry) => entry.seq));
  assert.ok(summary.requests.every((entry) => !("body" in entry) && !("headers" in entry)));
  assert.ok(log.requests.some((entry) => entry.error === "INSUFFICIENT_SCOPE"));
  await check("get", requests, `${requests}?limit=0`, 422);
  await check("delete", requests, requests, 200);

  await check("get", "/__sandbox/ledger", "/__sandbox/ledger", 200);
  const orders = await check("get", "/__sandbox/orders", "/__sandbox/orders", 200);
  assert.equal(orders.orders[0].review_state, "pending");
  await check("get", "/__sandbox/wallets", "/__sandbox/wallets", 200);

  const review = "/__sandbox/orders/{order_id}/review";
  await check("post", review, `/__sandbox/orders/${held}/review`, 200, { decision: "approve" });
  await check("post", review, `/__sandbox/orders/${held}/review`, 422, { decision: "reject" });
  await check("post", review, "/__sandbox/orders/999999/review", 404, { decision: "approve" });
  await check("post", "/__sandbox/reset", "/__sandbox/reset", 200);

  // Every data and action route refuses a missing token in the documented shape.
  for (const [path, operations] of Object.entries(doc.paths)) {
    for (const [method, operation] of Object.entries(operations)) {
      const concrete = path.replace("{order_id}", "1");
      const response = await fetch(sandbox.origin + concrete, { method: method.toUpperCase() });
      if (operation.security && operation.security.length === 0) {
        assert.equal(response.status, 200, `${method} ${path} needs no token`);
        seen.add(`${method} ${path}`);
        continue;
      }
      assert.equal(response.status, 401, `${method} ${path}`);
      conforms(path, method, 401, await response.json());
      assert.equal(response.headers.get("www-authenticate"), "Bearer");
    }
  }

  const all = Object.entries(doc.paths).flatMap(([path, ops]) => Object.keys(ops).map((m) => `${m} ${path}`));
  assert.deepEqual(all.filter((op) => !seen.has(op)), [], "operations never exercised");
});
