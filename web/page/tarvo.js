// tarvo.js: the control, scripted from a page through the local web bridge (tarvo web).
//
//   import { Tarvo } from "/tarvo.js";
//   const control = await Tarvo.connect();            // on a page the bridge serves
//   control.on("HQMEvent", (eventId, recordingCount, userCount, text) => { ... });
//   await control.HQMConnect("10.0.0.5", "admin", password, 5000);
//   await control.get("IPAddress");  control.IPAddress = "10.0.0.6";
//   await control.post(106);
//   await control.close();
//
// Every member of the control is a member here returning a promise of its result; the
// methods that write into addresses (GetAudioPlayingTime, GetHQMAudioPlayingTime,
// GetAudioInfo) resolve with the values written. Events reach callbacks with their arguments in the interface's order.
// A refused request rejects with a TarvoError holding the bridge's message.
//
// With {audio: "browser"} the control plays and captures in this page: control.audio is a
// BrowserAudio (tarvo_audio.js, which documents the binary frames); call
// control.audio.start() in a user gesture before playing.

import { members, events } from "./tarvo_members.js";
import { BrowserAudio } from "./tarvo_audio.js";

export class TarvoError extends Error {
  constructor(message) {
    super(message);
    this.name = "TarvoError";
  }
}

// The control's WebSocket address: `url` as given (ws: or http: base), or this page's own.
function controlUrl(url, options) {
  const base = url ?? (typeof location !== "undefined" ? location.href : null);
  if (base == null) {
    throw new TarvoError("Tarvo.connect needs the bridge's address outside its own page");
  }
  const address = new URL(base);
  if (address.protocol === "http:") address.protocol = "ws:";
  if (address.protocol === "https:") address.protocol = "wss:";
  if (url == null || address.pathname === "/" || address.pathname === "") {
    address.pathname = "/control";
  }
  address.hash = "";
  address.search = "";
  address.searchParams.set("audio", options.audio ?? "local");
  return address.toString();
}

function pageToken() {
  if (typeof location === "undefined") return null;
  return new URLSearchParams(location.hash.slice(1)).get("token");
}

class Control {
  #socket;
  #nextId = 1;
  #pending = new Map();   // id -> { resolve, reject, out }
  #listeners = new Map(); // event name -> Set of callbacks
  #closed;

  constructor(socket, browserAudio) {
    this.#socket = socket;
    socket.binaryType = "arraybuffer";
    if (browserAudio) {
      this.audio = new BrowserAudio((frame) => {
        if (socket.readyState === WebSocket.OPEN) socket.send(frame);
      });
    }
    this.#closed = new Promise((resolve) => socket.addEventListener("close", resolve));
    socket.addEventListener("message", (event) => this.#receive(event.data));
    socket.addEventListener("close", (event) => {
      for (const { reject } of this.#pending.values()) {
        reject(new TarvoError(`the connection closed (${event.code} ${event.reason})`));
      }
      this.#pending.clear();
      this.#emit("close", [event.code, event.reason]);
    });
    for (const member of members) {
      if (member.kind === "property") {
        Object.defineProperty(this, member.name, {
          get: () => this.get(member.name),
          set: (value) => { this.set(member.name, value).catch(() => {}); },
          enumerable: true,
        });
      } else {
        this[member.name] = (...args) =>
          this.#request({ call: member.name, args }, member.out);
      }
    }
  }

  get(name) { return this.#request({ get: name }); }
  set(name, value) { return this.#request({ set: name, value }); }
  post(message) { return this.#request({ post: message }); }
  call(name, ...args) { return this.#request({ call: name, args }); }
  // The bridge's own look at an HQM server's greeting, for a link failure the control
  // reports alike for a wrong password and a server too old: {kind, text}, kind one of
  // "old server", "too many users", "cannot connect", "no greeting", "greeting accepted".
  probe(host, port) { return this.#request({ probe: { host, port } }); }

  // `callback` gets the event's arguments in order; the result ends the subscription.
  // Besides the control's events: "messageBox" (text, caption), "dialog" (name),
  // "debug" (text), "error" (message: a refusal that answers no request), "close".
  on(eventName, callback) {
    if (!this.#listeners.has(eventName)) this.#listeners.set(eventName, new Set());
    this.#listeners.get(eventName).add(callback);
    return () => this.#listeners.get(eventName).delete(callback);
  }

  close() {
    if (this.#socket.readyState < WebSocket.CLOSING) this.#socket.close(1000, "closed by the page");
    return this.#closed.then(() => undefined);
  }

  #request(message, out = false) {
    if (this.#socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(new TarvoError("the connection to the bridge is closed"));
    }
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, out });
      this.#socket.send(JSON.stringify({ id, ...message }));
    });
  }

  #receive(text) {
    if (typeof text !== "string") {
      this.audio?.receive(text);
      return;
    }
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if ("id" in message && this.#pending.has(message.id)) {
      const { resolve, reject, out } = this.#pending.get(message.id);
      this.#pending.delete(message.id);
      if ("error" in message) reject(new TarvoError(message.error));
      else resolve(out ? message.out : message.result);
    } else if ("event" in message) {
      this.#emit(message.event, message.args, message);
    } else if ("messageBox" in message) {
      this.#emit("messageBox", [message.messageBox.text, message.messageBox.caption]);
    } else if ("dialog" in message) {
      this.#emit("dialog", [message.dialog]);
    } else if ("debug" in message) {
      this.#emit("debug", [message.debug]);
    } else if ("error" in message) {
      this.#emit("error", [message.error]);
    }
  }

  #emit(name, args, message) {
    for (const callback of this.#listeners.get(name) ?? []) {
      try {
        callback.apply(message, args);
      } catch (error) {
        console.error(error);
      }
    }
  }
}

export const Tarvo = {
  members: members.map((member) => member.name),
  events: events.map((event) => event.name),

  // Opens a control of its own for this page. Resolves once the control answers;
  // rejects with the bridge's reason when it refuses (too many controls, a bad token).
  connect(url, token, options = {}) {
    return new Promise((resolve, reject) => {
      const key = token ?? pageToken();
      if (!key) {
        reject(new TarvoError("no token: open the address that tarvo web printed"));
        return;
      }
      let socket;
      try {
        socket = new WebSocket(controlUrl(url, options), ["tarvo.v1", `tarvo-token.${key}`]);
      } catch (error) {
        reject(new TarvoError(error.message));
        return;
      }
      const control = new Control(socket, options.audio === "browser");
      let settled = false;
      const refuse = (why) => {
        if (!settled) {
          settled = true;
          reject(new TarvoError(why));
        }
      };
      const stopRefusals = control.on("error", refuse);
      control.on("close", (code, reason) => {
        control.audio?.close();
        refuse(reason || `the bridge refused the connection (${code}): check the token and the page's address`);
      });
      socket.addEventListener("open", () => {
        control.get("IPAddress").then(() => {
          settled = true;
          stopRefusals();
          resolve(control);
        }, (error) => refuse(error.message));
      });
    });
  },
};
