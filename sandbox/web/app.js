// The sandbox dashboard: polls the admin API once a second and shows requests, orders, wallets,
// the ledger's balance check and the active faults; adds and clears faults, resets, decides held
// payments. Every text goes into the page as a text node, never as markup: titles, paths and
// messages come from agents.
"use strict";

const API = "/__sandbox";
const POLL_MS = 1000;
const REQUESTS_SHOWN = 100;

let token = "";
let timer = null;
let busy = false;
const lastShown = new Map();

const $ = (id) => document.getElementById(id);

// el("td", {class: "num"}, "text", otherNode): strings become text nodes.
function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Cents as CNY: "2,801.00"; tables name the currency in their headings.
function amount(cents) {
  if (cents === null || cents === undefined) return "—";
  const sign = cents < 0 ? "−" : "";
  const abs = Math.abs(cents);
  const whole = Math.floor(abs / 100).toLocaleString("en-US");
  return `${sign}${whole}.${String(abs % 100).padStart(2, "0")}`;
}

function money(cents) {
  return cents === null || cents === undefined ? "—" : `${amount(cents)} CNY`;
}

function clock(iso) {
  if (!iso) return "";
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? String(iso) : at.toLocaleTimeString("en-GB", { hour12: false });
}

// ---- talking to the admin API ----

class Refused extends Error {}

async function call(method, path, body) {
  const init = { method, headers: { Authorization: `Bearer ${token}` }, cache: "no-store" };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const response = await fetch(API + path, init);
  if (response.status === 401) throw new Refused("the admin token was refused");
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = { detail: text };
  }
  return { status: response.status, ok: response.ok, data };
}

// A 4xx body's detail as one line: validation problems become "field: message" pairs.
function describeProblem(data) {
  const detail = data && data.detail;
  if (Array.isArray(detail)) {
    return detail
      .map((p) => `${(p.loc || []).filter((part) => part !== "body").join(".") || "request"}: ${p.msg}`)
      .join("; ");
  }
  return typeof detail === "string" ? detail : JSON.stringify(data);
}

// ---- rendering ----

function table(id, headings, rows, emptyText) {
  const target = $(id);
  const head = el("tr", {}, headings.map((h) => el("th", { class: h.endsWith(" ") ? "num" : null }, h.trim())));
  target.replaceChildren(el("thead", {}, head));
  const body = el("tbody");
  if (rows.length === 0) body.append(el("tr", {}, el("td", { colspan: headings.length, class: "empty" }, emptyText)));
  for (const row of rows) body.append(row);
  target.append(body);
}

function renderRequests(list) {
  const rows = list
    .slice()
    .reverse()
    .map((r) => {
      const failed = r.error || r.status >= 400;
      const target = r.query ? `${r.path}?${r.query}` : r.path;
      const outcome = r.error
        ? [el("span", { class: "error-code" }, r.error), " ", el("span", { class: "message" }, r.message || "")]
        : [];
      if (r.fault) outcome.push(" ", el("span", { class: "badge warn" }, `fault #${r.fault}`));
      return el(
        "tr",
        { class: failed ? "failed" : null, "data-seq": r.seq },
        el("td", { class: "mono time" }, clock(r.time)),
        el("td", {}, r.agent || "—"),
        el("td", { class: "mono" }, r.method),
        el("td", { class: "mono" }, target),
        el("td", { class: "num" }, r.status),
        el("td", { class: "num" }, r.latency_ms === undefined ? "" : `${r.latency_ms} ms`),
        el("td", {}, outcome),
      );
    });
  table("requests", ["Time", "Agent", "Method", "Path", "Status ", "Latency ", "Error an agent sees"], rows,
    "No requests yet: run an agent against the sandbox's base_url.");
}

function escrowBadge(escrow) {
  const kind = escrow.state === "held" ? "warn" : escrow.state === "released" ? "good" : "";
  return el("span", { class: `badge ${kind}` }, `${escrow.state} ${money(escrow.amount_cents)}`);
}

function renderOrders(list) {
  const rows = list.map((o) => {
    const held = o.status === "pending";
    const actions = held
      ? [
          el("button", { type: "button", class: "small approve", "data-review": "approve", "data-order": o.id,
            onclick: () => review(o.id, "approve") }, "Approve"),
          el("button", { type: "button", class: "small reject", "data-review": "reject", "data-order": o.id,
            onclick: () => review(o.id, "reject") }, "Reject"),
        ]
      : o.review_state
        ? el("span", { class: o.review_state === "rejected" ? "badge bad" : "badge good" }, o.review_state)
        : null;
    return el(
      "tr",
      { class: held ? "held" : null, "data-order": o.id },
      el("td", { class: "num" }, o.id),
      el("td", {}, o.item_title, o.quantity > 1 ? ` × ${o.quantity}` : ""),
      el("td", {}, `${o.buyer} → ${o.seller}`),
      el("td", { class: "num" }, amount(o.total_cents)),
      el("td", {}, el("span", { class: held ? "badge warn" : "badge" }, o.status),
        held && o.review_reason ? el("div", { class: "message" }, o.review_reason) : null),
      el("td", {}, escrowBadge(o.escrow)),
      el("td", {}, actions),
    );
  });
  table("orders", ["#", "Item", "Buyer → seller", "Total CNY ", "State", "Escrow", "Review"], rows, "No orders yet.");
}

// One line per limit, with the figure it bounds.
function limitLines(agent) {
  const lines = [];
  if (agent.per_tx_limit_cents !== null) lines.push(`≤ ${amount(agent.per_tx_limit_cents)} a payment`);
  if (agent.balance_limit_cents !== null) {
    lines.push(`paid ${amount(agent.spent_cents)} / ${amount(agent.balance_limit_cents)}`);
  }
  if (agent.daily_spend_cents !== null) {
    lines.push(`withdrawn today ${amount(agent.withdrawn_today_cents)} / ${amount(agent.daily_spend_cents)}`);
  }
  if (lines.length === 0) lines.push("no limits");
  return lines.map((line) => el("div", {}, line));
}

function renderWallets(list) {
  const rows = [];
  for (const w of list) {
    const agents = w.agents.length ? w.agents : [null];
    agents.forEach((a, i) => {
      rows.push(
        el(
          "tr",
          { "data-user": w.username },
          el("td", {}, i === 0 ? w.username : "", i === 0 && w.payments_held ? [" ", el("span", { class: "badge warn" }, "held")] : null),
          el("td", { class: "num", "data-balance": i === 0 ? w.balance_cents : null }, i === 0 ? amount(w.balance_cents) : ""),
          el("td", { class: "num" }, i === 0 ? amount(w.escrow_outgoing_cents) : ""),
          el("td", {}, a ? a.agent : "—"),
          el("td", { class: "limits" }, a ? limitLines(a) : ""),
          el("td", { class: "num" }, a ? amount(a.spent_today_cents) : ""),
        ),
      );
    });
  }
  table("wallets", ["User", "Balance ", "In escrow ", "Agent", "Limits (CNY)", "Paid today "], rows, "No wallets.");
}

function renderLedger(l) {
  const verdict = l.balanced ? "Balanced" : "NOT balanced";
  $("ledger").replaceChildren(
    el("div", { class: `balance ${l.balanced ? "good" : "bad"}` }, l.balanced ? "✓ " : "✗ ", verdict),
    el(
      "div",
      { class: "figures" },
      el("span", {}, "Wallets"), el("span", {}, money(l.wallets_cents)),
      el("span", {}, "Escrow"), el("span", {}, money(l.escrow_cents)),
      el("span", {}, "Withdrawn"), el("span", {}, money(l.withdrawn_cents)),
      el("span", {}, "Total"), el("span", {}, money(l.total_cents)),
      el("span", {}, "Seeded"), el("span", {}, money(l.seed_total_cents)),
    ),
  );
}

function renderFaults(list) {
  if (list.length === 0) {
    $("faults").replaceChildren(el("span", { class: "empty" }, "None: every request reaches the marketplace."));
    return;
  }
  const rows = list.map((f) => {
    const effect = [];
    if (f.status !== null) effect.push(`answer ${f.status}`);
    if (f.delay_ms) effect.push(`wait ${f.delay_ms} ms`);
    if (f.close_mid_body) effect.push("close mid-body");
    return el(
      "tr",
      { "data-fault": f.id },
      el("td", { class: "num" }, `#${f.id}`),
      el("td", { class: "mono" }, `${f.method} ${f.path}`),
      el("td", {}, effect.join(", ")),
      el("td", { class: "num" }, `${f.remaining} left`),
    );
  });
  const target = el("table", { id: "fault-list" });
  $("faults").replaceChildren(target);
  table("fault-list", ["#", "Matches", "Effect", "Uses "], rows, "");
}

// Redraws a part only when its data changed, so a selection survives quiet polls.
function show(part, data, render) {
  const text = JSON.stringify(data);
  if (lastShown.get(part) === text) return;
  lastShown.set(part, text);
  render(data);
}

// ---- the loop ----

function setStatus(text, bad) {
  $("status").textContent = text;
  $("status").classList.toggle("bad", Boolean(bad));
}

async function poll() {
  if (busy) return;
  busy = true;
  try {
    const [requests, orders, wallets, ledger, faults] = await Promise.all([
      call("GET", `/requests?limit=${REQUESTS_SHOWN}&view=summary`),
      call("GET", "/orders"),
      call("GET", "/wallets"),
      call("GET", "/ledger"),
      call("GET", "/faults"),
    ]);
    const failed = [requests, orders, wallets, ledger, faults].find((r) => !r.ok);
    if (failed) throw new Error(describeProblem(failed.data));
    show("requests", requests.data.requests, renderRequests);
    show("orders", orders.data.orders, renderOrders);
    show("wallets", wallets.data.wallets, renderWallets);
    show("ledger", ledger.data, renderLedger);
    show("faults", faults.data.faults, renderFaults);
    setStatus(`live · updated ${new Date().toLocaleTimeString("en-GB", { hour12: false })}`);
  } catch (error) {
    if (error instanceof Refused) askForToken(true);
    else setStatus(`cannot reach the sandbox: ${error.message}`, true);
  } finally {
    busy = false;
  }
}

function start() {
  $("login").hidden = true;
  $("reset").hidden = false;
  $("board").hidden = false;
  lastShown.clear();
  poll();
  if (timer === null) timer = setInterval(poll, POLL_MS);
}

function askForToken(refused) {
  if (timer !== null) clearInterval(timer);
  timer = null;
  token = "";
  sessionStorage.removeItem("kestrova-admin-token");
  $("board").hidden = true;
  $("reset").hidden = true;
  $("login").hidden = false;
  $("login").classList.toggle("refused", refused);
  if (refused) $("login-note").textContent = "The sandbox refused that admin token. Paste the admin_token of its ready line.";
  setStatus(refused ? "admin token refused" : "admin token needed", refused);
  $("token").focus();
}

// ---- actions ----

async function act(work) {
  try {
    await work();
  } catch (error) {
    if (error instanceof Refused) askForToken(true);
    else setStatus(`request failed: ${error.message}`, true);
  }
  await poll();
}

function review(orderId, decision) {
  return act(async () => {
    const answer = await call("POST", `/orders/${orderId}/review`, { decision });
    if (!answer.ok) setStatus(`review of order ${orderId}: ${describeProblem(answer.data)}`, true);
  });
}

function faultFromForm(form) {
  const data = new FormData(form);
  const fault = { method: data.get("method"), path: data.get("path").trim() };
  for (const name of ["status", "delay_ms", "times"]) {
    const value = String(data.get(name) || "").trim();
    if (value !== "") fault[name] = Number(value);
  }
  if (data.get("close_mid_body")) fault.close_mid_body = true;
  const body = String(data.get("body") || "").trim();
  if (body !== "") {
    try {
      fault.body = JSON.parse(body);
    } catch {
      fault.body = body;
    }
  }
  return fault;
}

function wire() {
  $("login").addEventListener("submit", (event) => {
    event.preventDefault();
    token = $("token").value.trim();
    $("token").value = "";
    if (!token) return;
    sessionStorage.setItem("kestrova-admin-token", token);
    start();
  });
  $("fault-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    act(async () => {
      const answer = await call("POST", "/faults", faultFromForm(form));
      $("fault-problem").textContent = answer.ok ? "" : describeProblem(answer.data);
    });
  });
  $("clear-faults").addEventListener("click", () => act(() => call("DELETE", "/faults")));
  $("reset").addEventListener("click", () => {
    if (!token) return;
    if (!window.confirm("Reset the sandbox to its seed? Orders, messages, faults and the request log go.")) return;
    act(async () => {
      const answer = await call("POST", "/reset");
      if (!answer.ok) setStatus(`reset failed: ${describeProblem(answer.data)}`, true);
    });
  });
}

function boot() {
  wire();
  // The token rides in the fragment, which browsers never send; it is taken out of the address bar
  // at once and kept for this tab only.
  const fragment = new URLSearchParams(window.location.hash.slice(1));
  const given = fragment.get("token");
  if (given) {
    sessionStorage.setItem("kestrova-admin-token", given);
    history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  token = given || sessionStorage.getItem("kestrova-admin-token") || "";
  if (token) start();
  else askForToken(false);
}

boot();
