// What the browser test and the page benchmark share: programs whose output lines they wait
// on, and headless Chromium started as the suite starts it.

import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const children = [];

// A program whose output lines the test waits on.
export function start(program, args, env) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  child.lines = [];
  child.waiters = [];
  const take = (stream) => {
    let pending = "";
    stream.on("data", (chunk) => {
      pending += chunk;
      let newline;
      while ((newline = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        child.lines.push(line);
        child.waiters = child.waiters.filter((waiter) => !waiter(line));
      }
    });
  };
  take(child.stdout);
  take(child.stderr);
  child.waitFor = (pattern, ms = 15000) =>
    new Promise((resolve, reject) => {
      const found = child.lines.find((line) => pattern.test(line));
      if (found) return resolve(found.match(pattern));
      const timer = setTimeout(() => reject(new Error(`${program}: no line ${pattern} in ${ms} ms`)), ms);
      child.waiters.push((line) => {
        const match = line.match(pattern);
        if (match) {
          clearTimeout(timer);
          resolve(match);
        }
        return match != null;
      });
    });
  return child;
}

function findOnPath(name) {
  for (const folder of (process.env.PATH ?? "").split(":")) {
    const candidate = path.join(folder, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error(`${name} is not on PATH (Debian: apt-get install chromium)`);
}

// Headless Chromium with a fresh profile; close() also removes the profile.
// `extra`: more switches (the fake microphone's).
export async function launchChromium(extra = []) {
  const profile = mkdtempSync(path.join(tmpdir(), "tarvo-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                `--user-data-dir=${profile}`, ...extra];
  if (process.getuid() === 0) args.push("--no-sandbox");  // Chromium's sandbox refuses root
  const browser = await puppeteer.launch({ executablePath: findOnPath("chromium"), headless: false, args });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

export function stopChildren() {
  for (const child of children) child.kill("SIGTERM");
}
