// tarvo_audio.js: the page's side of audio=browser. `Tarvo.connect(url, token,
// {audio: "browser"})` gives the control `control.audio`, an instance of BrowserAudio: the
// control's speaker plays here through an AudioWorklet, and its microphone is this page's.
//
//   await control.audio.start();          // in a user gesture (the browser's autoplay rule)
//   control.audio.onPlayed((samples) => meter(samples));
//   await control.audio.startMicrophone(); ... control.audio.stopMicrophone();
//
// Binary frames on the control's WebSocket (all fields little-endian; the bridge's side is
// platform/sound/page_audio_link.h):
//   bridge -> page, played audio (type 1): 16-byte header
//     0 u8 type = 1 | 1 u8 channels | 2 u16 bits per sample (8 or 16) | 4 u32 frames per second
//     8 u32 the block's first frame, counted from the device's opening (wraps) | 12 u32 0
//     then the PCM frames, interleaved (8-bit unsigned, 16-bit signed), about 20 ms a frame
//   bridge -> page, stretch ended (type 2): 16 bytes, byte 0 = 2, the rest 0; the speaker
//     stopped: what is held plays out, and running dry then is no underrun
//   page -> bridge, microphone (type 3): 16-byte header
//     0 u8 type = 3 | 1 u8 1 (mono) | 2 u16 16 | 4 u32 8000 | 8 u32 the first frame,
//     counted by the page (wraps) | 12 u32 0; then 16-bit mono 8000 Hz samples, 20 ms a frame
// The bridge's capture device reads the microphone's frames through a jitter buffer of its
// own (60 ms before it starts, at most 250 ms held), paced by its real-time clock.

const kPlayed = 1;
const kEnded = 2;
const kMicrophone = 3;
const kHeader = 16;

export class BrowserAudio {
  #send;
  #context = null;
  #player = null;
  #microphone = null;
  #stream = null;
  #source = null;
  #playedListeners = new Set();
  #microphoneListeners = new Set();
  #microphoneFrames = 0;
  #early = [];  // frames that came before start()

  // Counters shown to the user: underruns of the jitter buffer, frames dropped from it,
  // seconds it holds, and frames received and sent.
  stats = { underruns: 0, dropped: 0, buffered: 0, received: 0, sent: 0 };

  constructor(sendBinary) {
    this.#send = sendBinary;
  }

  get context() { return this.#context; }

  // Makes the audio context (8000 Hz, the control's rate; the browser resamples for the
  // device) and its worklets. Call it in a user gesture, or the context stays suspended.
  async start() {
    if (this.#context == null) {
      this.#context = new AudioContext({ sampleRate: 8000, latencyHint: "interactive" });
      await this.#context.audioWorklet.addModule(new URL("./tarvo_worklets.js", import.meta.url));
      this.#player = new AudioWorkletNode(this.#context, "tarvo-player", { outputChannelCount: [1] });
      this.#player.connect(this.#context.destination);
      this.#player.port.onmessage = (event) => {
        const { played, underruns, dropped, buffered } = event.data;
        Object.assign(this.stats, { underruns, dropped, buffered });
        if (played.length > 0) {
          for (const listener of this.#playedListeners) listener(played, this.#context.currentTime);
        }
      };
      for (const frame of this.#early.splice(0)) this.receive(frame);
    }
    if (this.#context.state !== "running") await this.#context.resume();
  }

  // A binary frame from the bridge.
  receive(buffer) {
    if (this.#player == null) {
      if (this.#early.length < 50) this.#early.push(buffer);
      return;
    }
    const view = new DataView(buffer);
    const type = view.getUint8(0);
    if (type === kEnded) {
      this.#player.port.postMessage({ ended: true });
      return;
    }
    if (type !== kPlayed || buffer.byteLength < kHeader) return;
    const channels = view.getUint8(1);
    const bits = view.getUint16(2, true);
    const rate = view.getUint32(4, true);
    const bytesPerFrame = channels * bits / 8;
    const frames = Math.floor((buffer.byteLength - kHeader) / bytesPerFrame);
    const samples = new Float32Array(frames);
    for (let i = 0; i < frames; ++i) {
      let sum = 0;
      for (let c = 0; c < channels; ++c) {
        const at = kHeader + i * bytesPerFrame + c * bits / 8;
        sum += bits === 16 ? view.getInt16(at, true) / 32768 : (view.getUint8(at) - 128) / 128;
      }
      samples[i] = sum / channels;
    }
    this.stats.received += frames;
    this.#player.port.postMessage({ samples, rate }, [samples.buffer]);
  }

  // `callback(samples, contextTime)` for every render quantum the worklet played.
  onPlayed(callback) {
    this.#playedListeners.add(callback);
    return () => this.#playedListeners.delete(callback);
  }

  // `callback(samples)`: each 20 ms of the microphone sent, as 16-bit samples.
  onMicrophone(callback) {
    this.#microphoneListeners.add(callback);
    return () => this.#microphoneListeners.delete(callback);
  }

  // Opens this page's microphone (on first use) and sends it until stopMicrophone.
  async startMicrophone() {
    await this.start();
    if (this.#microphone == null) {
      this.#stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
      });
      this.#source = this.#context.createMediaStreamSource(this.#stream);
      this.#microphone = new AudioWorkletNode(this.#context, "tarvo-microphone", { numberOfOutputs: 0 });
      this.#source.connect(this.#microphone);
      this.#microphone.port.onmessage = (event) => this.#sendMicrophone(event.data.samples);
    }
    this.#microphone.port.postMessage({ on: true });
  }

  stopMicrophone() {
    this.#microphone?.port.postMessage({ on: false });
  }

  #sendMicrophone(samples) {
    const frame = new ArrayBuffer(kHeader + samples.length * 2);
    const view = new DataView(frame);
    view.setUint8(0, kMicrophone);
    view.setUint8(1, 1);
    view.setUint16(2, 16, true);
    view.setUint32(4, 8000, true);
    view.setUint32(8, this.#microphoneFrames >>> 0, true);
    for (let i = 0; i < samples.length; ++i) view.setInt16(kHeader + 2 * i, samples[i], true);
    this.#microphoneFrames += samples.length;
    this.stats.sent += samples.length;
    this.#send(frame);
    for (const listener of this.#microphoneListeners) listener(samples);
  }

  // Ends the microphone and the context.
  async close() {
    for (const track of this.#stream?.getTracks() ?? []) track.stop();
    if (this.#context) await this.#context.close();
  }
}
