// The console page's audio against the command-line tools, side by side in one run:
//   playback start: in the page, the play button pressed -> the first sample out of the
//     AudioWorklet (and -> HQMEvent 12); `tarvo play --out X.wav --json` started ->
//     its "playback started" event (HQMEvent 12, the first block handed to the WAV device);
//   talk-back: how old a chunk's audio is when tarvo-server holds it (the server's arrival
//     time of each chunk, as its -v log line reaches this script, minus the chunk's time
//     stamp, the control's capture wake-up), with the page's microphone (Chromium's fake
//     one) and with `tarvo talk --tone 440`. For the page, add the stretch before the
//     control's capture device: a 20 ms block of the page's worklet and the capture jitter
//     buffer's margin (60 ms, see platform/sound/page_audio_link.cpp).
//
//   node bench/web_console_bench.mjs build/apps/tarvo/tarvo build/apps/tarvo-server/tarvo-server [PLAYS] [TALK_SECONDS]

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium, start, stopChildren } from "../tests/web/browser/browser_harness.mjs";

const [tarvo, tarvoServer, playsText = "5", talkText = "10"] = process.argv.slice(2);
const plays = Number(playsText);
const talkSeconds = Number(talkText);
const password = "bench-1234";
const work = mkdtempSync(path.join(tmpdir(), "tarvo-console-bench-"));

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(0)} ms, p99 ${at(0.99).toFixed(0)} ms (n=${sorted.length})`;
}

// Chunk ages from the server's -v lines from now on: arrival - time stamp, milliseconds.
function chunkAges(server) {
  const ages = [];
  server.waiters.push((line) => {
    const match = line.match(/chunk of \d+ bytes .*time stamp (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})/);
    if (match) ages.push(Date.now() - Date.parse(`${match[1].replace(" ", "T")}Z`));
    return false;
  });
  return ages;
}

async function main() {
  const microphone = path.join(work, "microphone.wav");
  execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", microphone, "synth", "3", "sine", "440"]);
  const env = { TARVO_PASSWORD: password };
  const server = start(tarvoServer, ["--listen", "127.0.0.1:0", "--pace", "1", "--talkback", "127.0.0.1:0", "-v"], env);
  const port = Number((await server.waitFor(/HQM listening on 127\.0\.0\.1:(\d+)/))[1]);
  const talkPort = Number((await server.waitFor(/talk-back listening on 127\.0\.0\.1:(\d+)/))[1]);
  const bridge = start(tarvo, ["web", "--listen", "127.0.0.1:0"]);
  const url = (await bridge.waitFor(/^(http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)$/))[1];
  const browser = await launchChromium(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                                        `--use-file-for-fake-audio-capture=${microphone}`,
                                        "--autoplay-policy=no-user-gesture-required"]);
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("tarvo.js loaded"));
    await page.$eval("#address", (input, text) => { input.value = text; }, `127.0.0.1:${port}`);
    await page.$eval("#password", (input, text) => { input.value = text; }, password);
    await page.$eval("#date", (input) => { input.value = "2024-02-29"; });
    await page.$eval("#talk-port", (input, text) => { input.value = text; }, String(talkPort));
    await page.click("#list");
    await page.waitForFunction(() => document.querySelectorAll("#timeline-bars button").length > 0, { timeout: 60000 });

    const pageStarts = [];
    const pageEvents = [];
    for (let i = 0; i < plays; ++i) {
      await page.evaluate(() => {
        window.started12 = null;
        window.tarvoConsole.control.on("HQMEvent", (id) => {
          if (id === 12 && window.started12 == null) window.started12 = performance.now() - window.tarvoConsole.playPressedAt;
        });
      });
      await page.click(`#recordings tbody tr[data-index="${i % 3}"] button.play`);
      await page.waitForFunction(() => window.tarvoPlayStartMs != null && window.tarvoConsole.firstSampleAt != null &&
                                 window.started12 != null, { timeout: 30000 });
      const { first, event } = await page.evaluate(() => ({ first: window.tarvoPlayStartMs, event: window.started12 }));
      pageStarts.push(first);
      pageEvents.push(event);
      await page.click("#stop");
      await page.evaluate(() => { window.tarvoPlayStartMs = null; });
    }

    const toolStarts = [];
    for (let i = 0; i < plays; ++i) {
      const began = Date.now();
      const play = start(tarvo, ["play", "--server", `127.0.0.1:${port}`, "--date", "2024-02-29", "--from", `0${i % 3}0000`,
                                 "--to", `0${i % 3}0005`, "--out", path.join(work, `played-${i}.wav`), "--json"], env);
      await play.waitFor(/"id":12|playback started/, 30000);
      toolStarts.push(Date.now() - began);
      play.kill("SIGTERM");
    }

    let ages = chunkAges(server);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.down("Space");
    await new Promise((resolve) => setTimeout(resolve, talkSeconds * 1000));
    await page.keyboard.up("Space");
    const pageAges = ages.slice(1);  // the first chunk waits for the link to open
    await new Promise((resolve) => setTimeout(resolve, 1000));

    ages = chunkAges(server);
    const talk = start(tarvo, ["talk", "--server", `127.0.0.1:${talkPort}`, "--server-version", "7000", "--tone", "440",
                               "--seconds", String(talkSeconds)]);
    await talk.waitFor(/stopped after/, (talkSeconds + 20) * 1000);
    const toolAges = ages.slice(1);

    console.log(`playback start, page (play pressed -> first AudioWorklet sample): ${summary(pageStarts)}`);
    console.log(`playback start, page (play pressed -> HQMEvent 12):             ${summary(pageEvents)}`);
    console.log(`playback start, tarvo play --out (started -> HQMEvent 12):      ${summary(toolStarts)}`);
    console.log(`talk-back chunk age at the server, page microphone:  ${summary(pageAges)} (+ 20 ms block + 60 ms margin before the capture device)`);
    console.log(`talk-back chunk age at the server, tarvo talk --tone: ${summary(toolAges)}`);
  } finally {
    await browser.close();
  }
}

try {
  await main();
} finally {
  stopChildren();
  rmSync(work, { recursive: true, force: true });
}
