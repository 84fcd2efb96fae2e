// The sandbox dashboard in Debian's headless Chromium: a person opens the ready line's address,
// watches an agent's walk through the real kestrova binary, injects a fault through the page and
// decides a held payment through it. Screenshots go to KESTROVA_SCREENSHOT_DIR.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

import { startSandbox } from "./harness.mjs";

const CHROMIUM = process.env.KESTROVA_CHROMIUM || "/usr/bin/chromium";
const SHOTS = process.env.KESTROVA_SCREENSHOT_DIR || join(tmpdir(), "kestrova-dashboard-shots");
// A laptop screen.
const VIEWPORT = { width: 1440, height: 900 };
const WAIT = { timeout: 15000, polling: 100 };
const HOSTILE_TITLE = `<script>window.__injected = 1</script><img src=x onerror="window.__injected = 2">Evil & "co"`;

let browser;
let profile;
let sandbox;

before(async () => {
  await mkdir(SHOTS, { recursive: true });
  profile = await mkdtemp(join(tmpdir(), "kestrova-chromium-"));
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    defaultViewport: VIEWPORT,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  sandbox = await startSandbox();
});

after(async () => {
  await browser?.close();
  await sandbox?.stop();
  if (profile) await rm(profile, { recursive: true, force: true });
});

// The text of the table row of `table` whose data attribute `key` is `value`, or "".
function rowText(page, table, key, value) {
  return page.$eval(
    `#${table}`,
    (node, k, v) => [...node.querySelectorAll(`tr[data-${k}]`)].find((r) => r.dataset[k] === String(v))?.innerText ?? "",
    key,
    String(value),
  );
}

// Waits until that row's text matches `pattern` (a RegExp).
async function waitForRow(page, table, key, value, pattern) {
  await page.waitForFunction(
    (t, k, v, source) => {
      const row = [...document.querySelectorAll(`#${t} tr[data-${k}]`)].find((r) => r.dataset[k] === v);
      return row !== undefined && new RegExp(source, "s").test(row.innerText);
    },
    WAIT,
    table,
    key,
    String(value),
    pattern.source,
  );
}

// Waits until the text of the element `id` matches `pattern` (a RegExp).
async function waitForText(page, id, pattern) {
  await page.waitForFunction(
    (target, source, flags) => new RegExp(source, flags).test(document.getElementById(target)?.innerText ?? ""),
    WAIT,
    id,
    pattern.source,
    pattern.flags,
  );
}

async function balanceShown(page, username) {
  return page.$eval(
    "#wallets",
    (node, user) => Number(node.querySelector(`tr[data-user="${user}"] td[data-balance]`)?.dataset.balance ?? NaN),
    username,
  );
}

test("a person watches an agent's walk, faults it and decides a held payment", async () => {
  const page = await browser.newPage();
  const refusedDialogs = [];
  page.on("dialog", (dialog) => {
    refusedDialogs.push(dialog.message());
    dialog.dismiss();
  });
  const sentTokens = [];
  // What goes on the wire: the address without its fragment, and the Referer.
  page.on("request", (request) => {
    const sent = new URL(request.url());
    sent.hash = "";
    const seen = `${sent} ${request.headers().referer ?? ""}`;
    if (seen.includes(sandbox.ready.admin_token)) sentTokens.push(seen);
  });
  await page.goto(sandbox.ready.dashboard);
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("live"), WAIT);
  assert.equal(new URL(page.url()).hash, "", "the token leaves the address bar");
  const buyerBefore = await balanceShown(page, "demo_buyer");
  assert.equal(buyerBefore, 300000);

  // The agent's walk, through the real binary.
  const search = await sandbox.kestrova("buyer", ["search-items", "--q", "licence", "--limit", "3"]);
  assert.equal(search.status, 0, search.stderr);
  const placed = await sandbox.kestrova("buyer", ["place-order", "--item-id", "5"]);
  assert.equal(placed.status, 0, placed.stderr);
  const orderId = placed.json.id;
  const paid = await sandbox.kestrova("buyer", ["pay-order", "--order-id", String(orderId)]);
  assert.equal(paid.status, 0, paid.stderr);
  const refused = await sandbox.kestrova("reader", ["place-order", "--item-id", "5"]);
  assert.equal(refused.status, 3, refused.stderr);

  await waitForRow(page, "orders", "order", orderId, /\bpaid\b.*held 199\.00 CNY/);
  assert.match(await rowText(page, "orders", "order", orderId), /Office suite licence, 1 year/);
  await page.waitForFunction((user) => {
    const cell = document.querySelector(`#wallets tr[data-user="${user}"] td[data-balance]`);
    return cell && Number(cell.dataset.balance) === 300000 - 19900;
  }, WAIT, "demo_buyer");
  const envelope = JSON.parse(refused.stderr);
  await waitForText(page, "requests", /buyer\tGET\t\/api\/v1\/items\?keyword=licence&limit=3&sort=newest\t200\t/);
  await waitForText(page, "requests", new RegExp(`buyer\\tPOST\\t/api/v1/orders/${orderId}/pay\\t200\\t`));
  await waitForText(
    page,
    "requests",
    new RegExp(`reader\\tPOST\\t/api/v1/orders\\t403\\t\\d+ ms\\t${envelope.error} ${escape(envelope.message)}`),
  );
  await page.screenshot({ path: join(SHOTS, "dashboard-walk.png") });

  // A title an agent chose is shown as text, never run or parsed.
  const listed = await sandbox.kestrova("seller", [
    "publish-item", "--title", HOSTILE_TITLE, "--description", "x", "--price", "5", "--category-id", "2",
  ]);
  assert.equal(listed.status, 0, listed.stderr);
  const hostile = await sandbox.kestrova("buyer", ["place-order", "--item-id", String(listed.json.id)]);
  assert.equal(hostile.status, 0, hostile.stderr);
  await waitForRow(page, "orders", "order", hostile.json.id, /./);
  const cell = await page.$eval(`#orders tr[data-order="${hostile.json.id}"] td:nth-child(2)`, (td) => ({
    text: td.textContent,
    elements: td.querySelectorAll("*").length,
  }));
  assert.deepEqual(cell, { text: HOSTILE_TITLE, elements: 0 });
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  // A fault added through the page meets the agent's next call.
  await page.select("#fault-form select[name=method]", "GET");
  await page.$eval("#fault-form input[name=path]", (input) => (input.value = ""));
  await page.type("#fault-form input[name=path]", "/api/v1/wallet");
  await page.type("#fault-form input[name=status]", "429");
  await page.type("#fault-form input[name=body]", '{"detail": "Slow down"}');
  await page.click("#fault-form button[type=submit]");
  await page.waitForFunction(() => document.querySelector("#faults")?.innerText.includes("GET /api/v1/wallet"), WAIT);
  const faulted = await sandbox.kestrova("buyer", ["get-wallet"]);
  assert.equal(faulted.status, 6);
  assert.deepEqual(JSON.parse(faulted.stderr), { error: "RATE_LIMITED", message: "Rate limited. Retry after 60 seconds" });
  await waitForText(page, "requests", /buyer\tGET\t\/api\/v1\/wallet\t429\t\d+ ms\tRATE_LIMITED Rate limited\. Retry after 60 seconds fault #1/);
  await page.waitForFunction(() => document.querySelector("#faults")?.innerText.includes("None"), WAIT);
  const healed = await sandbox.kestrova("buyer", ["get-wallet"]);
  assert.equal(healed.status, 0, healed.stderr);

  // A held payment approved through the page.
  const heldOrder = await sandbox.kestrova("held", ["place-order", "--item-id", "6"]);
  const heldId = heldOrder.json.id;
  const held = await sandbox.kestrova("held", ["pay-order", "--order-id", String(heldId)]);
  assert.equal(held.json.status, "pending", held.stderr);
  await page.waitForSelector(`#orders button[data-review="approve"][data-order="${heldId}"]`, WAIT);
  assert.match(await rowText(page, "orders", "order", heldId), /held for review by the marketplace/);
  await page.screenshot({ path: join(SHOTS, "dashboard-held.png") });
  await page.click(`#orders button[data-review="approve"][data-order="${heldId}"]`);
  await waitForRow(page, "orders", "order", heldId, /\bpaid\b.*\bapproved\b/);
  const seen = await sandbox.kestrova("held", ["get-order", "--order-id", String(heldId)]);
  assert.equal(seen.json.status, "paid");
  assert.equal(seen.json.review_state, "approved");
  await page.waitForFunction(() => document.getElementById("ledger").innerText.includes("Balanced"), WAIT);
  await page.screenshot({ path: join(SHOTS, "dashboard.png") });
  await page.screenshot({ path: join(SHOTS, "dashboard-full.png"), fullPage: true });

  assert.deepEqual(sentTokens, [], "the admin token never travels in an address");
  assert.deepEqual(refusedDialogs, []);
  await page.close();
});

test("without the token the page asks for it, refuses a wrong one, and resets once confirmed", async () => {
  const page = await browser.newPage();
  await page.goto(`${sandbox.origin}/__sandbox/`);
  await page.waitForSelector("#login:not([hidden])", WAIT);
  assert.equal(await page.$eval("#board", (board) => board.hidden), true);

  await page.type("#token", "not-the-token");
  await page.click("#login button[type=submit]");
  await page.waitForFunction(() => document.getElementById("login").classList.contains("refused"), WAIT);
  assert.match(await page.$eval("#login-note", (note) => note.textContent), /refused/);
  assert.equal(await page.$eval("#board", (board) => board.hidden), true);
  await page.screenshot({ path: join(SHOTS, "dashboard-token.png") });

  await page.type("#token", sandbox.ready.admin_token);
  await page.click("#login button[type=submit]");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("live"), WAIT);
  assert.equal(await page.$eval("#login", (login) => login.hidden), true);

  // Reset from the page, once the person confirms: the orders and the log are gone.
  await waitForText(page, "orders", /Photo editor pro licence/);
  page.once("dialog", (dialog) => dialog.accept());
  await page.click("#reset");
  await waitForText(page, "orders", /No orders yet/);
  await waitForText(page, "requests", /No requests yet/);
  await page.close();
});

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}
