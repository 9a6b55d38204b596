// tarvo.js in a real browser: headless Chromium (driven by puppeteer-core, which brings no
// browser of its own) opens the page that tarvo web serves; the page imports the module,
// connects, lists and plays from tarvo-server, and hears HQMEvent 11, 12 and 13 through
// control.on.
//
//   node page_test.mjs TARVO TARVO_SERVER

import { launchChromium, start, stopChildren } from "./browser_harness.mjs";

const [tarvo, tarvoServer] = process.argv.slice(2);
const password = "page-test-1234";
const failures = [];

function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

async function main() {
  const server = start(tarvoServer, ["--listen", "127.0.0.1:0", "--pace", "1"], { TARVO_PASSWORD: password });
  const port = Number((await server.waitFor(/HQM listening on 127\.0\.0\.1:(\d+)/))[1]);
  const bridge = start(tarvo, ["web", "--listen", "127.0.0.1:0", "--audio-out", "null"]);
  const url = (await bridge.waitFor(/^(http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)$/))[1];

  const startedAt = Date.now();
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    page.on("console", (message) => console.log(`page: ${message.text()}`));
    page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("tarvo.js loaded"),
                               { timeout: 15000 });
    check(true, "the bridge's page loads tarvo.js");

    const result = await page.evaluate(async (serverPort, secret) => {
      const { Tarvo } = await import("/tarvo.js");
      const control = await Tarvo.connect();  // this page's bridge, the token of its address
      const events = [];
      const ended = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("no end of data in 30 s")), 30000);
        control.on("HQMEvent", (eventId, recordingCount, userCount, text) => {
          events.push([eventId, recordingCount, userCount, text]);
          if (eventId === 13 || eventId === 2 || eventId === 10) {
            clearTimeout(timer);
            resolve();
          }
        });
      });
      const version = await control.SetSVRVer(7000);
      const connected = await control.HQMConnect("127.0.0.1", "admin", secret, serverPort);
      const played = await control.HQMPlay("20240229", "100000", "100002", 1, 0, 7000);
      await ended;
      const count = await control.GetHQMAudioCount();
      const playingTime = await control.GetAudioPlayingTime();
      let refusal = null;
      try {
        await control.SetSVRVer("seven");
      } catch (error) {
        refusal = `${error.name}: ${error.message}`;
      }
      control.IPAddress = "10.1.2.3";
      const address = await control.IPAddress;
      const address2 = await control.get("IPAddress");
      let refusedToken = null;
      try {
        await Tarvo.connect(undefined, "0".repeat(64));
      } catch (error) {
        refusedToken = error.message;
      }
      await control.close();
      let afterClose = null;
      try {
        await control.get("IPAddress");
      } catch (error) {
        afterClose = error.message;
      }
      return { version, connected, played, events, count, playingTime, refusal, address, address2,
               refusedToken, afterClose, members: Tarvo.members };
    }, port, password);

    check(result.version === 0 && result.connected === 0 && result.played === 0,
          `SetSVRVer, HQMConnect and HQMPlay resolve with 0 (${result.version}, ${result.connected}, ${result.played})`);
    const ids = result.events.map((event) => event[0]);
    check(JSON.stringify(ids) === "[11,12,13]", `HQMEvent 11, 12, 13 in order through control.on (${JSON.stringify(ids)})`);
    check(result.events[0][1] >= 1 && result.events[0][1] === result.count,
          `HQMEvent 11 names the recordings that GetHQMAudioCount gives (${result.events[0][1]}, ${result.count})`);
    check(result.playingTime && "tmStartTime" in result.playingTime, "GetAudioPlayingTime resolves with its out-values");
    check(/^TarvoError: argument 1 \(.*\) of "SetSVRVer"/.test(result.refusal ?? ""),
          `a wrong argument rejects with the host's message (${result.refusal})`);
    check(result.address === "10.1.2.3" && result.address2 === "10.1.2.3", "a property is set and read as a member and by get");
    check(typeof result.refusedToken === "string", `a wrong token rejects Tarvo.connect (${result.refusedToken})`);
    check(typeof result.afterClose === "string", "a request after close rejects");
    check(["HQMConnect", "HQMPlay", "GetAudioInfo", "IPAddress", "AboutBox"].every((name) => result.members.includes(name)),
          `the members come from the control's type information (${result.members.length})`);
    await bridge.waitFor(/control closed for .* \(0 open\)/, 10000);
    check(true, "closing the page's control ends it in the bridge");
    check(!bridge.lines.slice(1).some((line) => line.includes(password)), "no password in the bridge's log");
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
}
process.exit(failures.length === 0 ? 0 : 1);
