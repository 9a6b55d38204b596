// Ten minutes of audio in the page, both ways at once: the control plays a ten-minute
// recording of tarvo-server (a 200 Hz tone from 10:00:00) into the page's AudioWorklet while the page's (fake) microphone talks back. Every
// 30 s it prints the page's jitter buffer (held, underruns, dropped) and how far the played
// and the sent audio are from the wall clock; at the end, the duration the server wrote
// against the time talked. A buffer that neither grows nor empties over the run is a clock
// that does not drift.
//
//   node bench/web_audio_drift.mjs build/apps/tarvo/tarvo build/apps/tarvo-server/tarvo-server [SECONDS]

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium, start, stopChildren } from "../tests/web/browser/browser_harness.mjs";

const [tarvo, tarvoServer, secondsText = "600"] = process.argv.slice(2);
const seconds = Number(secondsText);
const password = "drift-1234";
const work = mkdtempSync(path.join(tmpdir(), "tarvo-drift-"));

async function main() {
  const microphone = path.join(work, "microphone.wav");
  execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", microphone, "synth", "5", "sine", "300", "vol", "0.5"]);
  const heardWav = path.join(work, "heard.wav");
  const recordings = path.join(work, "recordings");
  mkdirSync(recordings);
  execFileSync("sox", ["-n", "-r", "8000", "-c", "1", "-b", "16", path.join(recordings, "20240229-100000.wav"),
                       "synth", String(seconds + 30), "sine", "200", "vol", "0.5"]);
  const env = { TARVO_PASSWORD: password };
  const server = start(tarvoServer, ["--listen", "127.0.0.1:0", "--pace", "1", "--recordings", recordings, "--talkback", "127.0.0.1:0",
                                     "--talkback-wav", heardWav], env);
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
    await page.evaluate(async (serverPort, talkbackPort, secret, to) => {
      const { Tarvo } = await import("/tarvo.js");
      const control = await Tarvo.connect(undefined, undefined, { audio: "browser" });
      window.control = control;
      await control.audio.start();
      window.played = 0;
      window.sent = 0;
      control.audio.onPlayed((samples) => { window.played += samples.length; });
      control.audio.onMicrophone((samples) => { window.sent += samples.length; });
      await control.SetSVRVer(7000);
      await control.HQMPlay("20240229", "100000", to, 1, 0, 7000);
      await control.HQMConnect("127.0.0.1", "admin", secret, serverPort);
      await control.audio.startMicrophone();
      control.IPAddress = "127.0.0.1";
      control.dataPort = String(talkbackPort);
      await control.post(106);
      window.startedAt = performance.now();
    }, port, talkPort, password, `10${String(Math.floor(seconds / 60) + 1).padStart(2, "0")}00`);
    for (let elapsed = 30; elapsed <= seconds; elapsed += 30) {
      await new Promise((resolve) => setTimeout(resolve, 30000));
      const at = await page.evaluate(() => ({
        wall: (performance.now() - window.startedAt) / 1000, played: window.played / 8000, sent: window.sent / 8000,
        buffered: window.control.audio.stats.buffered, underruns: window.control.audio.stats.underruns,
        dropped: window.control.audio.stats.dropped,
      }));
      console.log(`${at.wall.toFixed(0)} s: played ${at.played.toFixed(2)} s (wall - played ${(at.wall - at.played).toFixed(3)}), ` +
                  `sent ${at.sent.toFixed(2)} s (wall - sent ${(at.wall - at.sent).toFixed(3)}), ` +
                  `jitter buffer ${(at.buffered * 1000).toFixed(0)} ms, underruns ${at.underruns}, dropped ${at.dropped}`);
    }
    const talked = await page.evaluate(async () => {
      await window.control.AudioRecStop();
      return (performance.now() - window.startedAt) / 1000;
    });
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const bytes = readFileSync(heardWav);
    console.log(`talked ${talked.toFixed(2)} s; the server wrote ${((bytes.length - 44) / 16000).toFixed(2)} s`);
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
