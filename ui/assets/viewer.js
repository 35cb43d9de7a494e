// Viewing a remote session from the page: the agent answers the remote host's offer,
// decodes its video and passes data-channel texts through unchanged. The page carries the
// signaling (offer, answer, candidates) over its own way to the host, and seals and opens
// the texts itself.
//
//   const viewer = await Viewer.open('v1', { iceServers: [] }, (event) => ...);
//   await viewer.setRemoteDescription(offer);
//   const answer = await viewer.createAnswer();      // to the host
//   await viewer.addIceCandidate(candidate);         // each of the host's candidates
//   const pump = new FramePump(viewer, new FrameCanvas(canvas)); pump.start();
//   await viewer.send('kav-control', text);
//   await viewer.close();
//
// Events (a "type" and its fields): iceCandidate {candidate}, connectionState {state},
// dataChannelOpen {label}, dataChannelClose {label}, dataChannelMessage {label, data},
// track {}.

import { Channel, invoke } from './ipc.js';

export class Viewer {
  // Creates the viewer in the agent; an existing viewer of that id is replaced.
  static async open(id, options, onEvent) {
    const channel = new Channel((event) => {
      if (typeof onEvent === 'function') onEvent(event);
    });
    try {
      await invoke('viewer_create', { viewerId: id, options, onEvent: channel });
    } catch (e) {
      channel.close();
      throw e;
    }
    return new Viewer(id, channel);
  }

  constructor(id, channel) {
    this.id = id;
    this.channel = channel;
  }

  setRemoteDescription(description) {
    return invoke('viewer_set_remote_description', {
      viewerId: this.id,
      description: { type: description.type, sdp: description.sdp },
    });
  }

  createAnswer() {
    return invoke('viewer_create_answer', { viewerId: this.id });
  }

  addIceCandidate(candidate) {
    return invoke('viewer_add_ice_candidate', { viewerId: this.id, candidate });
  }

  // True when the text went out on the channel of that label.
  send(label, data) {
    return invoke('viewer_send', { viewerId: this.id, label, data });
  }

  sendMany(label, data) {
    return invoke('viewer_send_many', { viewerId: this.id, label, data });
  }

  stats() {
    return invoke('viewer_stats', { viewerId: this.id });
  }

  requestKeyframe() {
    return invoke('viewer_request_keyframe', { viewerId: this.id });
  }

  // The next picture whose sequence differs from `after`, or null after a short wait.
  async nextFrame(after) {
    const bytes = await invoke('viewer_next_frame', { viewerId: this.id, after });
    return bytes && bytes.byteLength > 0 ? parseFrame(bytes) : null;
  }

  async close() {
    try {
      await invoke('viewer_close', { viewerId: this.id });
    } finally {
      this.channel.close();
    }
  }
}

// A ViewerFrame: a 16-byte little-endian header (width, height, sequence, 0), then the
// Y plane and the U and V planes at half size rounded up, rows packed tight.
export function parseFrame(buffer) {
  const view = new DataView(buffer);
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  const sequence = view.getUint32(8, true);
  const chromaWidth = Math.ceil(width / 2);
  const chromaHeight = Math.ceil(height / 2);
  const ySize = width * height;
  const cSize = chromaWidth * chromaHeight;
  if (buffer.byteLength < 16 + ySize + 2 * cSize) throw new Error('short frame');
  return {
    width,
    height,
    sequence,
    chromaWidth,
    chromaHeight,
    y: new Uint8Array(buffer, 16, ySize),
    u: new Uint8Array(buffer, 16 + ySize, cSize),
    v: new Uint8Array(buffer, 16 + ySize + cSize, cSize),
  };
}

const clamp = (x) => (x < 0 ? 0 : x > 255 ? 255 : Math.round(x));

// BT.601 with video range, as H.264 encoders write by default. The shader below does the
// same arithmetic.
export function yuvToRgb(y, u, v) {
  const c = 1.164 * (y - 16);
  const d = u - 128;
  const e = v - 128;
  return [clamp(c + 1.596 * e), clamp(c - 0.392 * d - 0.813 * e), clamp(c + 2.017 * d)];
}

// The colour of one pixel of a parsed frame.
export function rgbAt(frame, x, y) {
  const c = (y >> 1) * frame.chromaWidth + (x >> 1);
  return yuvToRgb(frame.y[y * frame.width + x], frame.u[c], frame.v[c]);
}

const vertexSource = `
attribute vec2 position;
varying vec2 texCoord;
void main() {
  texCoord = vec2((position.x + 1.0) / 2.0, (1.0 - position.y) / 2.0);
  gl_Position = vec4(position, 0.0, 1.0);
}`;

const fragmentSource = `
precision mediump float;
varying vec2 texCoord;
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
void main() {
  float c = 1.164 * (texture2D(planeY, texCoord).r * 255.0 - 16.0);
  float d = texture2D(planeU, texCoord).r * 255.0 - 128.0;
  float e = texture2D(planeV, texCoord).r * 255.0 - 128.0;
  gl_FragColor = vec4(vec3(c + 1.596 * e, c - 0.392 * d - 0.813 * e, c + 2.017 * d) / 255.0, 1.0);
}`;

// Draws frames on a canvas: I420 to RGB in WebGL, or in script on a 2D canvas where WebGL
// is not available.
export class FrameCanvas {
  constructor(canvas, { webgl = true } = {}) {
    this.canvas = canvas;
    this.gl = webgl ? canvas.getContext('webgl', { preserveDrawingBuffer: true }) : null;
    if (this.gl && !this.setUpWebGl()) this.gl = null;
    this.mode = this.gl ? 'webgl' : '2d';
    if (!this.gl) this.context2d = canvas.getContext('2d');
  }

  setUpWebGl() {
    const gl = this.gl;
    const compile = (type, source) => {
      const shader = gl.createShader(type);
      gl.shaderSource(shader, source);
      gl.compileShader(shader);
      return gl.getShaderParameter(shader, gl.COMPILE_STATUS) ? shader : null;
    };
    const vertex = compile(gl.VERTEX_SHADER, vertexSource);
    const fragment = compile(gl.FRAGMENT_SHADER, fragmentSource);
    if (!vertex || !fragment) return false;
    const program = gl.createProgram();
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return false;
    gl.useProgram(program);
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const position = gl.getAttribLocation(program, 'position');
    gl.enableVertexAttribArray(position);
    gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);
    this.textures = ['planeY', 'planeU', 'planeV'].map((name, unit) => {
      const texture = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, texture);
      for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) {
        gl.texParameteri(gl.TEXTURE_2D, p, gl.LINEAR);
      }
      for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T]) {
        gl.texParameteri(gl.TEXTURE_2D, p, gl.CLAMP_TO_EDGE);
      }
      gl.uniform1i(gl.getUniformLocation(program, name), unit);
      return texture;
    });
    // Rows are packed tight, whatever their width.
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    return true;
  }

  draw(frame) {
    if (this.canvas.width !== frame.width || this.canvas.height !== frame.height) {
      this.canvas.width = frame.width;
      this.canvas.height = frame.height;
    }
    if (this.gl) {
      const gl = this.gl;
      const planes = [
        [frame.y, frame.width, frame.height],
        [frame.u, frame.chromaWidth, frame.chromaHeight],
        [frame.v, frame.chromaWidth, frame.chromaHeight],
      ];
      planes.forEach(([data, w, h], unit) => {
        gl.activeTexture(gl.TEXTURE0 + unit);
        gl.bindTexture(gl.TEXTURE_2D, this.textures[unit]);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, w, h, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, data);
      });
      gl.viewport(0, 0, frame.width, frame.height);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      return;
    }
    const image = this.context2d.createImageData(frame.width, frame.height);
    const out = image.data;
    for (let y = 0; y < frame.height; y++) {
      for (let x = 0; x < frame.width; x++) {
        const [r, g, b] = rgbAt(frame, x, y);
        const i = 4 * (y * frame.width + x);
        out[i] = r;
        out[i + 1] = g;
        out[i + 2] = b;
        out[i + 3] = 255;
      }
    }
    this.context2d.putImageData(image, 0, 0);
  }
}

// Polls the viewer for pictures as fast as they come and draws each one. `onFrame` sees
// every parsed frame after it was drawn.
export class FramePump {
  constructor(viewer, frameCanvas, onFrame) {
    this.viewer = viewer;
    this.frameCanvas = frameCanvas;
    this.onFrame = onFrame;
    this.running = false;
    this.after = 0;
    this.frames = 0;
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.done = this.loop();
  }

  async loop() {
    while (this.running) {
      let frame = null;
      try {
        frame = await this.viewer.nextFrame(this.after);
      } catch (e) {
        // The viewer is gone.
        this.running = false;
        this.error = String(e);
        break;
      }
      if (!frame) continue;
      this.after = frame.sequence;
      this.frames += 1;
      this.last = frame;
      this.frameCanvas.draw(frame);
      if (this.onFrame) this.onFrame(frame);
    }
  }

  async stop() {
    this.running = false;
    await this.done;
  }
}
