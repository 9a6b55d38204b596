// The console page in headless Chromium, in one browser session: it lists tarvo-server's
// recordings (table and timeline), plays recording 0 with audio in the page (what the
// page's AudioWorklet played correlates with the recording; the level meter and waveform
// move), talks back with Chromium's fake microphone fed from a speech WAV (what the server
// wrote correlates with that speech), shows a banner for each failure, and keeps the
// password out of the page's address, storage and console and out of the bridge's log.
// It saves the screenshots of the README (docs/console-playback.png, console-talkback.png).
//
//   node console_test.mjs TARVO TARVO_SERVER [SCREENSHOT_FOLDER]

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, copyFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium, start, stopChildren } from "./browser_harness.mjs";

const [tarvo, tarvoServer, screenshots] = process.argv.slice(2);
const password = "Cons0le-pw-77";
const failures = [];
const work = mkdtempSync(path.join(tmpdir(), "tarvo-console-"));

function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

const speech =
  "The night watchman counts seven trucks at the northern gate, and the camera on the third pole turns to follow them.";
const talkSpeech = "Please open the barrier and check the papers of every driver before they enter.";

// espeak-ng's speech as a WAV of `rate` Hz, 16-bit mono.
function speechWav(text, file, rate) {
  const raw = path.join(work, `raw-${rate}.wav`);
  execFileSync("espeak-ng", ["-s", "150", "-w", raw, text]);
  execFileSync("sox", [raw, "-r", String(rate), "-c", "1", "-b", "16", file]);
}

function wavSamples(file) {
  const bytes = readFileSync(file);
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString("latin1", at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === "data") {
      const end = Math.min(bytes.length, at + 8 + size);
      const samples = new Float32Array(Math.floor((end - at - 8) / 2));
      for (let i = 0; i < samples.length; ++i) samples[i] = bytes.readInt16LE(at + 8 + 2 * i) / 32768;
      return samples;
    }
    at += 8 + size + (size % 2);
  }
  return new Float32Array(0);
}

// The normalised correlation of `heard` with `source` (looped) at the best offset: every
// offset in steps of 2, then around the best one.
function bestCorrelation(source, heard, step = 5) {
  const at = (offset, stride) => {
    let ab = 0, aa = 0, bb = 0;
    for (let i = 0; i < heard.length; i += stride) {
      const x = source[(i + offset) % source.length];
      const y = heard[i];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / Math.sqrt(aa * bb) : 0;
  };
  let best = -1;
  let bestOffset = 0;
  for (let offset = 0; offset < source.length; offset += 2) {
    const value = at(offset, step);
    if (value > best) {
      best = value;
      bestOffset = offset;
    }
  }
  for (let offset = Math.max(0, bestOffset - 2); offset <= bestOffset + 2; ++offset) {
    best = Math.max(best, at(offset, 1));
  }
  return { correlation: best, offset: bestOffset };
}

// The part of `samples` from its first sample louder than `threshold` on.
function fromFirstSound(samples, threshold = 0.02) {
  const first = samples.findIndex((sample) => Math.abs(sample) > threshold);
  return first < 0 ? samples.subarray(0, 0) : samples.subarray(first);
}

async function waitFor(page, fn, what, timeout = 30000, ...args) {
  try {
    await page.waitForFunction(fn, { timeout, polling: 100 }, ...args);
    return true;
  } catch {
    check(false, `${what} (not within ${timeout} ms)`);
    return false;
  }
}

async function fillForm(page, fields) {
  for (const [id, value] of Object.entries(fields)) {
    await page.$eval(`#${id}`, (input, text) => {
      input.value = text;
      input.dispatchEvent(new Event("input"));
    }, value);
  }
}

const bannerShown = (kind) => document.querySelector(`.banner[data-kind="${kind}"]`) != null;

async function main() {
  const recordings = path.join(work, "recordings");
  mkdirSync(recordings);
  const recording = path.join(recordings, "20240229-100000.wav");
  speechWav(speech, recording, 8000);
  // More recordings of the day, for the timeline: 08:15, 13:30 and 21:00.
  for (const name of ["20240229-081500.wav", "20240229-133000.wav", "20240229-210000.wav"]) {
    copyFileSync(recording, path.join(recordings, name));
  }
  const microphone = path.join(work, "microphone.wav");
  speechWav(talkSpeech, microphone, 48000);
  const talkSource = path.join(work, "talk-8000.wav");
  execFileSync("sox", [microphone, "-r", "8000", talkSource]);
  const heardWav = path.join(work, "heard.wav");

  const env = { TARVO_PASSWORD: password };
  const server = start(tarvoServer, ["--listen", "127.0.0.1:0", "--recordings", recordings, "--pace", "1",
                                     "--talkback", "127.0.0.1:0", "--talkback-wav", heardWav, "-v"], env);
  const port = Number((await server.waitFor(/HQM listening on 127\.0\.0\.1:(\d+)/))[1]);
  const talkPort = Number((await server.waitFor(/talk-back listening on 127\.0\.0\.1:(\d+)/))[1]);
  const bridge = start(tarvo, ["web", "--listen", "127.0.0.1:0", "--audio-out", "null", "--audio-in", "silence"]);
  const url = (await bridge.waitFor(/^(http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)$/))[1];

  const startedAt = Date.now();
  const browser = await launchChromium([
    "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
    `--use-file-for-fake-audio-capture=${microphone}`, "--autoplay-policy=no-user-gesture-required",
  ]);
  const consoleLines = [];
  let page, second, third;
  try {
    page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    page.on("console", (message) => {
      consoleLines.push(message.text());
      console.log(`page: ${message.text()}`);
    });
    page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
    await page.goto(url);
    await waitFor(page, () => document.getElementById("status").textContent.startsWith("tarvo.js loaded"),
                  "the console loads tarvo.js");

    // The list, as a table and as a timeline.
    await fillForm(page, { address: `127.0.0.1:${port}`, user: "admin", date: "2024-02-29",
                           from: "00:00:00", to: "23:59:59", "talk-port": String(talkPort) });
    await page.type("#password", password);
    await page.click("#list");
    if (await waitFor(page, () => document.querySelectorAll("#timeline-bars button").length === 4,
                      "the timeline shows every recording")) {
      const rows = await page.$$eval("#recordings tbody tr", (trs) => trs.map((tr) => tr.cells[1].textContent));
      check(JSON.stringify(rows) === JSON.stringify(["08:15:00", "10:00:00", "13:30:00", "21:00:00"]),
            `the table lists the four recordings by their start (${rows})`);
      const lefts = await page.$$eval("#timeline-bars button", (bars) => bars.map((bar) => parseFloat(bar.style.left)));
      check(Math.abs(lefts[1] - (10 / 24) * 100) < 0.01, `the 10:00 bar sits at 10/24 of the axis (${lefts[1]} %)`);
    }

    // Recording 1 (10:00) plays in the page; what the worklet played is kept for the check.
    await page.evaluate(() => {
      window.heard = [];
      window.levels = [];
      window.tarvoConsole.control.audio.onPlayed((samples) => window.heard.push(...samples));
    });
    await page.click('#recordings tbody tr[data-index="1"] button.play');
    await waitFor(page, () => window.heard.length >= 8000 * 2.5, "2.5 s of the recording reached the worklet");
    const moving = await page.evaluate(async () => {
      const level = document.getElementById("level").value;
      const canvas = document.getElementById("waveform");
      const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let lit = 0;
      for (let i = 0; i < pixels.length; i += 4) if (pixels[i + 2] > 200) ++lit;
      return { level, lit, time: document.getElementById("playing-time").textContent,
               progress: document.getElementById("progress").value, startMs: window.tarvoPlayStartMs };
    });
    check(moving.level > 0.05, `the level meter moves (${moving.level.toFixed(3)})`);
    check(moving.lit > 200, `the waveform shows what plays (${moving.lit} lit pixels)`);
    check(/^10:00:0\d$/.test(moving.time), `the playing time is the recording's clock time (${moving.time})`);
    check(moving.progress > 0 && moving.progress <= 1, `the progress bar moves (${moving.progress})`);
    console.log(`figure: play pressed to the first sample out of the AudioWorklet: ${moving.startMs?.toFixed(0)} ms`);
    if (screenshots) await page.screenshot({ path: path.join(screenshots, "console-playback.png") });
    await waitFor(page, () => window.tarvoConsole.mode === "idle", "the recording plays to its end", 30000);
    const heard = new Float32Array(await page.evaluate(() => window.heard));
    const source = wavSamples(recording);
    const played = bestCorrelation(source, fromFirstSound(heard).subarray(0, 8000 * 3));
    check(played.correlation >= 0.9,
          `what the worklet played correlates with the recording (${played.correlation.toFixed(3)} at offset ${played.offset})`);
    const underruns = await page.evaluate(() => window.tarvoConsole.control.audio.stats.underruns);
    console.log(`underruns while playing: ${underruns}`);

    // Push-to-talk with the space bar: the fake microphone's speech reaches the server.
    await page.evaluate(() => {
      window.sent = 0;
      window.tarvoConsole.control.audio.onMicrophone((samples) => { window.sent += samples.length; });
      document.activeElement?.blur();
    });
    await page.keyboard.down("Space");
    await waitFor(page, () => window.sent >= 8000 * 4, "4 s of the microphone went to the bridge", 20000);
    await server.waitFor(/chunk/, 10000).catch(() => check(false, "the server got talk-back chunks"));
    const talking = await page.evaluate(() => ({ rate: Number(document.getElementById("two-way-rate").textContent),
                                                 mic: document.getElementById("mic-level").value }));
    check(talking.mic > 0.05, `the microphone meter moves (${talking.mic.toFixed(3)})`);
    await waitFor(page, () => Number(document.getElementById("two-way-rate").textContent) > 0,
                  "the two-way data rate shows what is sent", 10000);
    if (screenshots) await page.screenshot({ path: path.join(screenshots, "console-talkback.png") });
    await page.keyboard.up("Space");
    await waitFor(page, () => [...document.querySelectorAll("#log li")].some((li) => li.textContent.endsWith("talk-back stopped")),
                  "releasing the space bar stops talk-back");
    let size = -1;
    for (let i = 0; i < 50 && (!existsSync(heardWav) || statSync(heardWav).size !== size); ++i) {
      size = existsSync(heardWav) ? statSync(heardWav).size : -1;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    // Half a second at a time, each at its own offset in the speech: the page's frames that
    // come late under load leave a gap of silence (a capture underrun), which shifts what
    // follows it; a listener hears the speech whole but for that gap, so one piece may miss.
    const talked = wavSamples(heardWav);
    const speech = wavSamples(talkSource);
    const heardSpeech = fromFirstSound(talked).subarray(0, 8000 * 3);
    const pieces = [];
    for (let at = 0; at + 4000 <= heardSpeech.length; at += 4000) {
      pieces.push(bestCorrelation(speech, heardSpeech.subarray(at, at + 4000)).correlation);
    }
    const whole = pieces.filter((correlation) => correlation >= 0.9).length;
    check(talked.length >= 8000 * 2 && pieces.length >= 4 && whole >= pieces.length - 1,
          `the server's WAV of ${(talked.length / 8000).toFixed(1)} s correlates with the speech, ` +
          `half a second at a time (${pieces.map((correlation) => correlation.toFixed(3)).join(", ")})`);

    // No password in the address, the storage or the console.
    const exposed = await page.evaluate((secret) => ({
      url: location.href.includes(secret),
      storage: JSON.stringify({ ...localStorage }).includes(secret) || JSON.stringify({ ...sessionStorage }).includes(secret),
    }), password);
    check(!exposed.url && !page.url().includes(password), "no password in the page's address");
    check(!exposed.storage, "no password in the page's storage");
    check(!consoleLines.some((line) => line.includes(password)), "no password in the page's console");
    check(!bridge.lines.some((line) => line.includes(password)), "no password in the bridge's log");

    // A banner for each failure, each from a server that fails that way.
    const failing = async (args, kind, words, steps) => {
      const other = start(tarvoServer, ["--listen", "127.0.0.1:0", "--recordings", recordings, ...args], env);
      const otherPort = Number((await other.waitFor(/HQM listening on 127\.0\.0\.1:(\d+)/))[1]);
      const otherTalk = args.includes("--talkback")
        ? Number((await other.waitFor(/talk-back listening on 127\.0\.0\.1:(\d+)/))[1]) : talkPort;
      await page.evaluate(() => document.getElementById("banners").replaceChildren());
      await fillForm(page, { address: `127.0.0.1:${otherPort}`, "talk-port": String(otherTalk) });
      await steps();
      if (await waitFor(page, bannerShown, `a banner for ${words}`, 20000, kind)) {
        const text = await page.$eval(`.banner[data-kind="${kind}"]`, (box) => box.textContent);
        check(true, `the banner for ${words}: "${text.replace("Dismiss", "")}"`);
      }
      other.kill("SIGTERM");
    };
    const list = async () => page.click("#list");
    await failing(["--users", "0"], "users", "too many users", list);
    await failing(["--server-version", "6100"], "version", "a wrong server version", list);
    await failing([], "none", "no recordings", async () => {
      await fillForm(page, { from: "23:00:00", to: "23:30:00" });
      await list();
    });
    await fillForm(page, { from: "00:00:00", to: "23:59:59" });
    await failing([], "link", "a wrong password", async () => {
      await page.$eval("#password", (input) => { input.value = "wrong-word"; });
      await list();
    });
    await page.$eval("#password", (input, secret) => { input.value = secret; }, password);
    await failing(["--talkback", "127.0.0.1:0", "--talkback-refuse", "17"], "talk", "a refused talk-back", async () => {
      await page.evaluate(() => document.activeElement?.blur());  // Space on a button presses it
      await page.keyboard.down("Space");
      await new Promise((resolve) => setTimeout(resolve, 300));
      await page.keyboard.up("Space");
    });
    const logged = await page.$$eval("#log li", (items) => items.map((item) => item.textContent));
    check(logged.some((line) => line.endsWith("too many users: 0")), "the log names the refusal in words: too many users: 0");
    check(logged.some((line) => line.includes("the server refused the talk-back connection") ||
                                line.includes("too many users on the talk-back server: 17")),
          "the log names the refused talk-back in words");
    check(logged.some((line) => line.endsWith("playback started")), "the log names playback started");

    // Sound and capture devices that fail: a control on the bridge's machine, whose devices
    // cannot open.
    const broken = start(tarvo, ["web", "--listen", "127.0.0.1:0", "--audio-out", "alsa:tarvo-no-such-device",
                                 "--audio-in", `wav:${work}/no-such.wav`]);
    const brokenUrl = (await broken.waitFor(/^(http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)$/))[1];
    second = await browser.newPage();
    await second.setViewport({ width: 420, height: 800 });  // a narrow window
    await second.goto(brokenUrl);
    await waitFor(second, () => document.getElementById("status").textContent.startsWith("tarvo.js loaded"), "the second page loads");
    await fillForm(second, { address: `127.0.0.1:${port}`, date: "2024-02-29", audio: "local", "talk-port": String(talkPort) });
    await second.type("#password", password);
    await second.click("#list");
    await waitFor(second, () => document.querySelectorAll("#timeline-bars button").length === 4, "the narrow page lists");
    // The speaker's failure (HQMEvent 14) comes after the login; the link goes on.
    await waitFor(second, bannerShown, "a banner for a sound device failure", 20000, "sound");
    const narrow = await second.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
    check(narrow, "the console fits a narrow window without scrolling sideways");
    await second.focus("#talk");
    await second.keyboard.down("Enter");
    await waitFor(second, bannerShown, "a banner for a capture device failure", 20000, "capture");
    await second.keyboard.up("Enter");

    // A page whose address carries a wrong token: the bridge refuses it.
    third = await browser.newPage();
    await third.goto(url.replace(/token=[0-9a-f]+/, `token=${"0".repeat(64)}`));
    await waitFor(third, () => document.getElementById("status").textContent.startsWith("tarvo.js loaded"), "the third page loads");
    await fillForm(third, { address: `127.0.0.1:${port}`, date: "2024-02-29" });
    await third.click("#list");
    await waitFor(third, bannerShown, "a banner for a refused bridge", 20000, "bridge");
    check(!bridge.lines.some((line) => line.includes(password)), "still no password in the bridge's log");
    broken.kill("SIGTERM");
    if (failures.length > 0) {
      for (const shown of [page, second, third]) {
        console.log(`log of a page:\n  ${(await shown.$$eval("#log li", (items) => items.map((item) => item.textContent))).join("\n  ")}`);
      }
    }
  } finally {
    await browser.close();
    console.log(`browser part took ${Date.now() - startedAt} ms`);
  }
}

try {
  await main();
} catch (error) {
  failures.push(error.message);
  console.log(`FAIL ${error.stack}`);
} finally {
  stopChildren();
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures.length === 0 ? 0 : 1);
