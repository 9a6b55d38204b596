// The bridge as a page feels it, in headless Chromium: the round trip of `await
// control.get("IPAddress")`, and the time from `control.post(121)` to its HQMEvent reaching
// the page's callback (the notification's way through the control's window, the bridge
// and the connection, with the request's way there). Median and p99 over 2,000 each.
//   node bench/web_page_bench.mjs build/apps/tarvo/tarvo

import { launchChromium, start, stopChildren } from "../tests/web/browser/browser_harness.mjs";

const [tarvo] = process.argv.slice(2);
try {
  const bridge = start(tarvo, ["web", "--listen", "127.0.0.1:0", "--audio-out", "null"]);
  const url = (await bridge.waitFor(/^(http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)$/))[1];
  const browser = await launchChromium();
  const page = await browser.newPage();
  await page.goto(url);
  const figures = await page.evaluate(async () => {
    const { Tarvo } = await import("/tarvo.js");
    const control = await Tarvo.connect();
    const summary = (values) => {
      values.sort((a, b) => a - b);
      return { median: values[Math.floor(values.length / 2)], p99: values[Math.floor(values.length * 0.99)] };
    };
    const gets = [];
    for (let i = 0; i < 2000; ++i) {
      const start = performance.now();
      await control.get("IPAddress");
      gets.push(performance.now() - start);
    }
    const events = [];
    let heard = null;
    control.on("HQMEvent", () => heard?.());
    for (let i = 0; i < 2000; ++i) {
      const start = performance.now();
      const event = new Promise((resolve) => { heard = resolve; });
      control.post(121);
      await event;
      events.push(performance.now() - start);
    }
    await control.close();
    return { get: summary(gets), postToEvent: summary(events) };
  });
  await browser.close();
  console.log(`page get round trip: median ${figures.get.median.toFixed(3)} ms, p99 ${figures.get.p99.toFixed(3)} ms`);
  console.log(`page post(121) to HQMEvent: median ${figures.postToEvent.median.toFixed(3)} ms, p99 ${figures.postToEvent.p99.toFixed(3)} ms`);
} finally {
  stopChildren();
}
