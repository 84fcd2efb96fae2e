// Starts kestrova-sandbox as a child, reads its ready line, and runs the real kestrova binary
// against it. The binaries' paths come from the environment (set by CTest).
import { spawn, execFile } from "node:child_process";
import { createInterface } from "node:readline";

export const SANDBOX = process.env.KESTROVA_SANDBOX_BINARY;
export const KESTROVA = process.env.KESTROVA_BINARY;

export async function startSandbox(args = []) {
  if (!SANDBOX || !KESTROVA) throw new Error("KESTROVA_SANDBOX_BINARY and KESTROVA_BINARY must name the built programs");
  const child = spawn(SANDBOX, args, { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const lines = createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the sandbox ended (${code}) before it was ready: ${stderr}`)));
  });
  const ready = JSON.parse(line);
  const origin = new URL(ready.base_url).origin;
  return {
    ready,
    origin,
    stop() {
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve(child.exitCode);
        child.once("exit", resolve);
        child.kill("SIGTERM");
      });
    },
    // kestrova as one of the demo agents (or with a literal token); never rejects.
    kestrova(agent, args) {
      const token = ready.tokens[agent] ?? agent;
      return new Promise((resolve) => {
        execFile(KESTROVA, ["--base-url", ready.base_url, "--token", token, ...args], (error, stdout, stderr) => {
          resolve({ status: error ? error.code : 0, stdout, stderr, json: parse(stdout) });
        });
      });
    },
    // The admin API with the ready line's token.
    async admin(method, path, body) {
      const response = await fetch(origin + path, {
        method,
        headers: { Authorization: `Bearer ${ready.admin_token}`, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: response.status, headers: response.headers, json: parse(await response.text()) };
    },
  };
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
