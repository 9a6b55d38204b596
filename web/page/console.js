// The console page: lists a server's recordings, plays them (in this page or on the bridge's
// machine), saves what plays into a video and talks back, using only tarvo.js.
//
// The password lives in the form's field and in the requests sent to the bridge; it is never
// put in storage, the address or the console.

import { Tarvo } from "./tarvo.js";

const $ = (id) => document.getElementById(id);
const kAccess = 7000;          // the access constant HQMPlay's Reserve carries
const kServerVersion = 7000;
const kLargestReply = 13;      // a play reply lists at most this many recordings

const hqmEventNames = {
  2: "link failure", 9: "too many users", 10: "no recordings", 11: "recording list",
  12: "playback started", 13: "end of data", 14: "playback device failure",
};

// What each failure's banner says, by kind; one banner per kind at a time.
const bannerTexts = {
  bridge: "The bridge refused the page",
  link: "Link failure: the server cannot be reached or dropped the link",
  users: "Too many users are logged in on the server",
  none: "No recordings in the requested range",
  version: "Wrong server version: the server is too old for this control",
  sound: "The sound device failed",
  capture: "The capture device (microphone) failed",
  talk: "The server refused the talk-back connection",
};

const state = {
  control: null,
  audio: null,          // the audio choice the control was opened with
  recordings: [],       // {start, end} as the control gives them ("YYYYMMDDHHMMSS")
  mode: "idle",         // idle | listing | playing
  playing: -1,          // the index of the recording that plays
  range: null,          // [from, to] in milliseconds of the day: the progress bar's span
  talking: false,
  saving: false,
  listWaiter: null,
};

// --- small helpers ---

function log(text, bad = false) {
  const item = document.createElement("li");
  const now = new Date().toTimeString().slice(0, 8);
  item.textContent = `${now} ${text}`;
  if (bad) item.className = "bad";
  $("log").append(item);
  $("log").scrollTop = $("log").scrollHeight;
}

function banner(kind, detail = "") {
  const existing = document.querySelector(`.banner[data-kind="${kind}"]`);
  existing?.remove();
  const box = document.createElement("div");
  box.className = "banner";
  box.dataset.kind = kind;
  const text = document.createElement("span");
  text.textContent = detail ? `${bannerTexts[kind]}: ${detail}` : bannerTexts[kind];
  const close = document.createElement("button");
  close.type = "button";
  close.textContent = "Dismiss";
  close.addEventListener("click", () => box.remove());
  box.append(text, close);
  $("banners").append(box);
}

function clearBanners() {
  $("banners").replaceChildren();
}

// "20240229101500[mmm]" as milliseconds of the day; -1 for none.
function dayMilliseconds(text) {
  if (!/^\d{14}/.test(text ?? "")) return -1;
  const hours = Number(text.slice(8, 10));
  const minutes = Number(text.slice(10, 12));
  const seconds = Number(text.slice(12, 14));
  const millis = /^\d{17}/.test(text) ? Number(text.slice(14, 17)) : 0;
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

function clock(milliseconds) {
  const s = Math.floor(milliseconds / 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

function hhmmss(milliseconds) {
  return clock(milliseconds).replaceAll(":", "");
}

function formTimes() {
  const date = $("date").value.replaceAll("-", "");
  const seconds = (value) => {
    const [h, m, s = "0"] = value.split(":");
    return (Number(h) * 3600 + Number(m) * 60 + Number(s)) * 1000;
  };
  return { date, from: seconds($("from").value), to: seconds($("to").value) + 999 };
}

function serverAddress() {
  const text = $("address").value.trim();
  const colon = text.lastIndexOf(":");
  return { host: text.slice(0, colon), port: Number(text.slice(colon + 1)) };
}

// --- the control ---

async function ensureControl() {
  const audio = $("audio").value;
  if (state.control && state.audio === audio) return state.control;
  if (state.control) await state.control.close();
  state.control = null;
  $("connection").textContent = "Connecting to the bridge…";
  let control;
  try {
    control = await Tarvo.connect(undefined, undefined, { audio });
  } catch (error) {
    $("connection").textContent = "Not connected";
    banner("bridge", error.message);
    log(`the bridge refused the page: ${error.message}`, true);
    throw error;
  }
  state.control = control;
  state.audio = audio;
  $("connection").textContent = audio === "browser" ? "Connected, audio in this page" : "Connected, audio on the bridge's machine";
  if (control.audio) {
    // The page's own speaker: a browser without AudioWorklets, or one that refuses audio.
    await control.audio.start().catch((error) => {
      log(`this page cannot play sound: ${error.message}`, true);
      banner("sound", error.message);
    });
    control.audio.onPlayed(showPlayed);
    control.audio.onMicrophone(showMicrophone);
  }
  listen(control);
  await control.SetSVRVer(kServerVersion);
  control.on("close", (code, reason) => {
    if (state.control !== control) return;
    state.control = null;
    $("connection").textContent = "Not connected";
    banner("bridge", `the connection closed (${code}${reason ? " " + reason : ""})`);
    log("the bridge closed the connection", true);
  });
  return control;
}

function listen(control) {
  control.on("HQMEvent", (eventId, reserve1) => {
    const name = hqmEventNames[eventId] ?? `event ${eventId}`;
    const bad = eventId === 2 || eventId === 9 || eventId === 10 || eventId === 14;
    log(eventId === 9 ? `${name}: ${reserve1}` : eventId === 11 ? `${name}: ${reserve1} recording${reserve1 === 1 ? "" : "s"}` : name, bad);
    if (eventId === 2) banner("link");
    if (eventId === 9) banner("users", String(reserve1));
    if (eventId === 10) banner("none");
    if (eventId === 14) banner("sound");
    state.listWaiter?.(eventId, reserve1);
    if ((eventId === 13 || eventId === 2 || eventId === 9) && state.mode === "playing") stopped();
  });
  control.on("DisconnectFromOldVerSvr", () => { log("the server's version is too old", true); banner("version"); });
  control.on("PlayDisconnectFromOldVerSvr", () => { log("playback ended: the server's version is too old", true); banner("version"); });
  control.on("RecDisconnectFromOldVerSvr", () => { log("talk-back ended: the server's version is too old", true); banner("version"); });
  control.on("ErrorDirectXVersion", () => { log("the sound device failed", true); banner("sound"); });
  control.on("RecDeviceFail", () => { log("the microphone failed", true); banner("capture"); });
  control.on("CannotConnectBackToAudioServer", () => {
    log("the server refused the talk-back connection", true);
    banner("talk");
  });
  control.on("TooManyUserInBackAudioServer", (count) => {
    log(`too many users on the talk-back server: ${count}`, true);
    banner("talk", `too many users: ${count}`);
  });
  control.on("RecDisconnectFromServer", () => log("talk-back disconnected from the server"));
  control.on("CannotConnectToServer", () => { log("cannot connect to the server", true); banner("link"); });
  control.on("OnPlayDisconnectFromServer", () => log("playback disconnected from the server"));
  control.on("TooManyUserLogin", (count) => { log(`too many users: ${count}`, true); banner("users", String(count)); });
  control.on("FinishWritingAudioFile", (finished) => {
    state.saving = false;
    const text = finished ? "saved into the video" : "saving into the video failed";
    $("save-result").textContent = text;
    log(text, !finished);
  });
  control.on("messageBox", (text) => log(`message: ${text}`));
  control.on("error", (message) => log(`bridge: ${message}`, true));
}

// Sends the play request for [from, to] of `date` and connects; resolves with the HQMEvent
// that answered it (11, or a failure).
async function request(control, date, from, to) {
  const { host, port } = serverAddress();
  const answered = new Promise((resolve) => {
    const timer = setTimeout(() => resolve([0, 0]), 30000);
    state.listWaiter = (eventId, reserve1) => {
      if (eventId === 11 || eventId === 2 || eventId === 9 || eventId === 10) {
        clearTimeout(timer);
        state.listWaiter = null;
        resolve([eventId, reserve1]);
      }
    };
  });
  // A link still open (a play that ran to its end) would take the request to its server.
  await control.HQMDisconnect();
  const refused = await control.HQMPlay(date, hhmmss(from), hhmmss(to), Number($("camera").value), 0, kAccess);
  if (refused !== 0) {
    state.listWaiter = null;
    log(`the control refused the play request (${refused})`, true);
    return [0, 0];
  }
  const connected = await control.HQMConnect(host, $("user").value, $("password").value, port);
  if (connected !== 0) log(`HQMConnect answered ${connected}`, true);
  const answer = await answered;
  if (answer[0] === 2) await explainLinkFailure(control, host, port);
  return answer;
}

// The control reports a wrong password and a server too old alike; the bridge's probe of
// the server's greeting tells them apart.
async function explainLinkFailure(control, host, port) {
  let found;
  try {
    found = await control.probe(host, port);
  } catch {
    return;
  }
  log(`the server: ${found.text}`, true);
  if (found.kind === "old server") {
    document.querySelector('.banner[data-kind="link"]')?.remove();
    banner("version", found.text);
  } else {
    banner("link", found.text);
  }
}

// Lists the whole range: a reply holds at most 13 recordings, so a full one is followed by
// a request from one second after its last recording's start.
async function listRecordings(event) {
  event.preventDefault();
  if (!$("server").reportValidity()) return;
  clearBanners();
  stopped();
  const control = await ensureControl().catch(() => null);
  if (!control) return;
  const { date, from, to } = formTimes();
  state.mode = "listing";
  state.recordings = [];
  let start = from;
  for (;;) {
    const [eventId, count] = await request(control, date, start, to);
    for (let i = 0; eventId === 11 && i < count; ++i) {
      state.recordings.push({ start: await control.GetHQMAudioStartTime(i), end: await control.GetHQMAudioEndTime(i) });
    }
    await control.HQMDisconnect();
    if (eventId !== 11) break;
    const last = dayMilliseconds(state.recordings.at(-1)?.start);
    if (count < kLargestReply || last < 0 || last + 1000 > to) break;
    start = Math.floor(last / 1000) * 1000 + 1000;
  }
  state.mode = "idle";
  showRecordings();
}

function showRecordings() {
  const body = $("recordings").tBodies[0];
  body.replaceChildren();
  const bars = $("timeline-bars");
  bars.replaceChildren();
  if (state.recordings.length === 0) {
    const row = body.insertRow();
    const cell = row.insertCell();
    cell.colSpan = 5;
    cell.textContent = "No recordings.";
  }
  const day = 24 * 3600 * 1000;
  state.recordings.forEach((recording, index) => {
    const start = dayMilliseconds(recording.start);
    const end = Math.max(start, dayMilliseconds(recording.end));
    const row = body.insertRow();
    row.dataset.index = index;
    row.insertCell().textContent = index;
    row.insertCell().textContent = clock(start);
    row.insertCell().textContent = clock(end);
    row.insertCell().textContent = `${Math.round((end - start) / 1000)} s`;
    const play = document.createElement("button");
    play.type = "button";
    play.textContent = "Play";
    play.className = "play";
    play.setAttribute("aria-label", `Play recording ${index}, ${clock(start)} to ${clock(end)}`);
    play.addEventListener("click", () => playRecording(index));
    row.insertCell().append(play);
    const bar = document.createElement("button");
    bar.type = "button";
    bar.className = "bar";
    bar.dataset.index = index;
    bar.style.left = `${(start / day) * 100}%`;
    bar.style.width = `${((end - start) / day) * 100}%`;
    bar.title = `${clock(start)} – ${clock(end)}`;
    bar.setAttribute("aria-label", `Play recording ${index}, ${clock(start)} to ${clock(end)}`);
    bar.addEventListener("click", () => playRecording(index));
    bars.append(bar);
  });
  log(`${state.recordings.length} recordings listed`);
}

function markPlaying() {
  for (const element of document.querySelectorAll("#recordings tr, #timeline-bars button")) {
    element.classList.toggle("playing", Number(element.dataset.index) === state.playing && element.dataset.index !== undefined);
  }
}

async function playRecording(index) {
  const control = await ensureControl().catch(() => null);
  if (!control) return;
  clearBanners();
  const recording = state.recordings[index];
  const { date, from, to } = formTimes();
  const start = Math.max(from, dayMilliseconds(recording.start));
  const end = Math.min(to, dayMilliseconds(recording.end));
  state.range = [start, end];
  state.playing = index;
  state.mode = "playing";
  state.playPressedAt = performance.now();
  state.firstSampleAt = null;
  markPlaying();
  $("stop").disabled = false;
  log(`playing recording ${index} from ${clock(start)}`);
  await setVolume();
  const [eventId] = await request(control, date, start, end);
  if (eventId !== 11) stopped();
}

async function stopPlayback() {
  if (state.control && state.mode === "playing") await state.control.HQMDisconnect();
  if (state.mode === "playing") log("playback stopped");
  stopped();
}

function stopped() {
  state.mode = state.mode === "listing" ? "listing" : "idle";
  state.playing = -1;
  markPlaying();
  $("stop").disabled = true;
}

// The slider's 0-100 % as hundredths of a decibel (0 dB at 100 %, -100 dB at 0).
function volumeHundredthsDb(percent) {
  return percent <= 0 ? -10000 : Math.max(-10000, Math.round(2000 * Math.log10(percent / 100)));
}

async function setVolume() {
  const percent = Number($("volume").value);
  $("volume").setAttribute("aria-valuetext", `${percent} %`);
  if (state.control) await state.control.SetHQMAudioVolume(volumeHundredthsDb(percent));
}

// --- what plays: time, progress, level and waveform ---

const waveform = { samples: new Float32Array(8000 * 4), at: 0 };

function showPlayed(samples) {
  if (state.firstSampleAt == null && state.mode === "playing") {
    state.firstSampleAt = performance.now();
    window.tarvoPlayStartMs = state.firstSampleAt - state.playPressedAt;
  }
  let peak = 0;
  for (const sample of samples) {
    peak = Math.max(peak, Math.abs(sample));
    waveform.samples[waveform.at] = sample;
    waveform.at = (waveform.at + 1) % waveform.samples.length;
  }
  $("level").value = Math.max(peak, $("level").value * 0.9);
}

function drawWaveform() {
  const canvas = $("waveform");
  const width = canvas.clientWidth || 600;
  if (canvas.width !== width) canvas.width = width;
  const context = canvas.getContext("2d");
  const { height } = canvas;
  context.fillStyle = "#0f1724";
  context.fillRect(0, 0, width, height);
  context.strokeStyle = "#6fb3ff";
  context.beginPath();
  const total = waveform.samples.length;
  const perPixel = total / width;
  for (let x = 0; x < width; ++x) {
    let low = 0;
    let high = 0;
    for (let i = Math.floor(x * perPixel); i < Math.floor((x + 1) * perPixel); ++i) {
      const sample = waveform.samples[(waveform.at + i) % total];
      low = Math.min(low, sample);
      high = Math.max(high, sample);
    }
    context.moveTo(x + 0.5, (1 - high) * height / 2);
    context.lineTo(x + 0.5, (1 - low) * height / 2 + 1);
  }
  context.stroke();
}

function showMicrophone(samples) {
  let peak = 0;
  for (const sample of samples) peak = Math.max(peak, Math.abs(sample) / 32768);
  $("mic-level").value = Math.max(peak, $("mic-level").value * 0.8);
}

async function poll() {
  const control = state.control;
  if (control) {
    try {
      if (state.mode === "playing") {
        const playing = await control.GetHQMAudioTime();
        const at = dayMilliseconds(playing);
        if (at >= 0) {
          $("playing-time").textContent = clock(at);
          const [from, to] = state.range;
          $("progress").value = Math.min(1, Math.max(0, (at - from) / Math.max(1, to - from)));
        }
      }
      if (state.talking) $("two-way-rate").textContent = String(await control.GetTwoWayDataRate());
    } catch {
      // the connection closed; its close handler says so
    }
  }
  if (control?.audio) {
    const { underruns, buffered } = control.audio.stats;
    $("underruns").textContent = String(underruns);
    $("buffered").textContent = `${Math.round(buffered * 1000)} ms`;
  }
  $("level").value *= 0.85;
  if (!state.talking) $("mic-level").value *= 0.85;
  setTimeout(poll, 250);
}

// --- saving into a video ---

async function save() {
  const control = await ensureControl().catch(() => null);
  const path = $("save-path").value.trim();
  if (!control || !path) return;
  $("save-result").textContent = "";
  const started = await control.WriteHQMAudioToFile(path);
  state.saving = started;
  log(started ? `saving into ${path}` : `cannot save into ${path}`, !started);
  if (!started) $("save-result").textContent = "refused";
}

async function stopSaving() {
  if (!state.control) return;
  await state.control.StopWritingHQMAudioFile();
  log("saving stopped; the video is being finished");
}

// --- talk-back: held with the mouse or the space bar ---

async function talkStart() {
  if (state.talking) return;
  state.talking = true;
  $("talk").setAttribute("aria-pressed", "true");
  $("talk").textContent = "Talking… release to stop";
  try {
    const control = await ensureControl();
    if (control.audio) await control.audio.startMicrophone();
    control.IPAddress = serverAddress().host;
    control.dataPort = String($("talk-port").value);
    await control.post(106);
    log("talk-back started");
    window.tarvoTalkStartedAt = performance.now();
  } catch (error) {
    log(`talk-back cannot start: ${error.message}`, true);
    if (/microphone|Permission|NotFound|NotAllowed|device/i.test(`${error.name} ${error.message}`)) banner("capture", error.message);
    talkStop();
  }
}

async function talkStop() {
  if (!state.talking) return;
  state.talking = false;
  $("talk").setAttribute("aria-pressed", "false");
  $("talk").textContent = "Hold to talk";
  const control = state.control;
  if (!control) return;
  try {
    await control.AudioRecStop();
    control.audio?.stopMicrophone();
    log("talk-back stopped");
  } catch {
    // the connection closed
  }
}

function typingInField(target) {
  return target instanceof HTMLInputElement || target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement;
}

// --- start ---

function start() {
  $("status").textContent = `tarvo.js loaded: ${Tarvo.members.length} members of _DHQMAudio.`;
  $("date").value = new Date().toISOString().slice(0, 10);
  const hours = $("timeline-hours");
  for (let hour = 0; hour <= 24; hour += 3) {
    const label = document.createElement("span");
    label.style.left = `${(hour / 24) * 100}%`;
    label.textContent = `${String(hour).padStart(2, "0")}:00`;
    hours.append(label);
  }
  $("server").addEventListener("submit", listRecordings);
  $("stop").addEventListener("click", stopPlayback);
  $("volume").addEventListener("input", () => setVolume().catch(() => {}));
  $("save").addEventListener("click", save);
  $("save-stop").addEventListener("click", stopSaving);
  const talk = $("talk");
  talk.addEventListener("pointerdown", (event) => { talk.setPointerCapture(event.pointerId); talkStart(); });
  talk.addEventListener("pointerup", talkStop);
  talk.addEventListener("pointercancel", talkStop);
  talk.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.repeat) talkStart();
  });
  talk.addEventListener("keyup", (event) => {
    if (event.key === "Enter") talkStop();
  });
  document.addEventListener("keydown", (event) => {
    if (event.code === "Space" && !typingInField(event.target) && !(event.target instanceof HTMLButtonElement && event.target !== talk)) {
      event.preventDefault();
      if (!event.repeat) talkStart();
    }
  });
  document.addEventListener("keyup", (event) => {
    if (event.code === "Space" && state.talking) {
      event.preventDefault();
      talkStop();
    }
  });
  window.addEventListener("blur", talkStop);
  const frame = () => {
    drawWaveform();
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  poll();
  window.Tarvo = Tarvo;
  window.tarvoToken = new URLSearchParams(location.hash.slice(1)).get("token");
  window.tarvoConsole = state;
}

start();
