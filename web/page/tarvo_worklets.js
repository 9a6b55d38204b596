// The AudioWorklet processors of tarvo_audio.js (loaded with audioWorklet.addModule).
//
// tarvo-player: plays the blocks the control's speaker sent, through a small jitter buffer.
//   It starts once it holds `margin` seconds, drops the oldest beyond `longest` (the
//   bridge's clock running ahead of this page's), and when it runs dry while the stretch
//   goes on, plays silence, counts an underrun and fills to the margin again. A stretch that
//   ended plays out what it holds without an underrun. Each render quantum it played is
//   posted to the page ({played, underruns, dropped, buffered}).
// tarvo-microphone: gathers the input in 20 ms blocks of 16-bit samples at the context's
//   rate (8000 Hz: the context is made at that rate, the browser resamples the device) and
//   posts each block ({samples: Int16Array}).

class TarvoPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.blocks = [];      // Float32Array blocks at `rate`, mono
    this.at = 0;           // the read position in blocks[0], fractional
    this.held = 0;         // input frames held, from `at` on
    this.rate = sampleRate;
    this.margin = 0.08;
    this.longest = 0.4;
    this.state = "idle";   // idle | filling | playing | draining
    this.underruns = 0;
    this.dropped = 0;
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message.samples) {
        this.rate = message.rate;
        this.blocks.push(message.samples);
        this.held += message.samples.length;
        if (this.state === "idle") this.state = "filling";
        else if (this.state === "draining") this.state = "playing";  // the next stretch follows
        if (this.held > this.longest * this.rate) this.drop(this.held - this.margin * this.rate);
      } else if (message.ended) {
        if (this.state === "filling" || this.state === "playing") this.state = "draining";
      }
    };
  }

  drop(frames) {
    while (frames > 0 && this.blocks.length > 0) {
      const left = this.blocks[0].length - this.at;
      const take = Math.min(left, frames);
      this.at += take;
      this.held -= take;
      this.dropped += take;
      frames -= take;
      if (this.at >= this.blocks[0].length) {
        this.at -= this.blocks[0].length;
        this.blocks.shift();
      }
    }
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const channel = output[0];
    if (this.state === "filling" && this.held >= this.margin * this.rate) this.state = "playing";
    if (this.state !== "playing" && this.state !== "draining") {
      return true;  // silence
    }
    const step = this.rate / sampleRate;
    let i = 0;
    for (; i < channel.length && this.blocks.length > 0; ++i) {
      const block = this.blocks[0];
      const whole = Math.floor(this.at);
      const fraction = this.at - whole;
      const next = whole + 1 < block.length ? block[whole + 1] : (this.blocks[1]?.[0] ?? block[whole]);
      channel[i] = block[whole] + (next - block[whole]) * fraction;
      this.at += step;
      this.held -= step;
      if (this.at >= block.length) {
        this.at -= block.length;
        this.blocks.shift();
      }
    }
    if (i < channel.length) {
      this.held = 0;
      this.at = 0;
      if (this.state === "playing") {
        this.underruns += 1;
        this.state = "filling";
      } else {
        this.state = "idle";
      }
    }
    for (let c = 1; c < output.length; ++c) output[c].set(channel);
    const played = channel.slice(0, i);
    this.port.postMessage({ played, underruns: this.underruns, dropped: this.dropped,
                            buffered: Math.max(0, this.held) / this.rate },
                          [played.buffer]);
    return true;
  }
}

class TarvoMicrophone extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Int16Array(Math.round(sampleRate / 50));
    this.filled = 0;
    this.on = false;
    this.port.onmessage = (event) => {
      this.on = event.data.on;
      this.filled = 0;
    };
  }

  process(inputs) {
    const input = inputs[0]?.[0];
    if (!this.on || !input) return true;
    for (let i = 0; i < input.length; ++i) {
      const sample = Math.max(-1, Math.min(1, input[i]));
      this.block[this.filled++] = Math.round(sample * 32767);
      if (this.filled === this.block.length) {
        const samples = this.block.slice();
        this.port.postMessage({ samples }, [samples.buffer]);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor("tarvo-player", TarvoPlayer);
registerProcessor("tarvo-microphone", TarvoMicrophone);
