// The page's one way to the agent.
//
//   invoke(command, args)  -> Promise of the answer (a JSON value, or an ArrayBuffer for
//                             commands that answer raw bytes); rejected with the error text.
//   listen(event, handler) -> Promise of a function that stops listening.
//   emit(event, payload)   -> sends a UI event to every window.
//   new Channel(onmessage) -> an event channel to pass as a command argument.
//
// Calls travel as DOM events to the shell's bridge, which exists only in the agent's own
// windows showing its own pages.

const calls = new Map();
let nextCall = 1;
const channels = new Map();
let nextChannel = 1;

export class Channel {
  constructor(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

// The shell hands channel messages (JSON text) to this hook.
Object.defineProperty(window, '__KAV_IPC__', {
  value: Object.freeze({
    deliver(id, text) {
      const channel = channels.get(id);
      if (channel && typeof channel.onmessage === 'function') channel.onmessage(JSON.parse(text));
    },
  }),
});

async function collectBytes(token) {
  const response = await fetch(`/__kav/bytes/${encodeURIComponent(token)}`);
  if (!response.ok) throw new Error('the answer could not be collected');
  return response.arrayBuffer();
}

document.addEventListener('kav-ipc-answer', (event) => {
  let message;
  try {
    message = JSON.parse(String(event.detail));
  } catch {
    return;
  }
  const call = calls.get(message.id);
  if (!call) return;
  calls.delete(message.id);
  const answer = message.answer || {};
  if ('ok' in answer) {
    call.resolve(answer.ok);
  } else if ('bytes' in answer) {
    collectBytes(answer.bytes).then(call.resolve, (e) => call.reject(String(e.message || e)));
  } else {
    call.reject(typeof answer.err === 'string' ? answer.err : 'the agent did not answer');
  }
});

function toBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// The bridge answers a hello at once (event dispatch is synchronous) where it exists.
export function bridgeAvailable() {
  let here = false;
  const onHere = () => {
    here = true;
  };
  document.addEventListener('kav-ipc-here', onHere);
  document.dispatchEvent(new CustomEvent('kav-ipc-hello'));
  document.removeEventListener('kav-ipc-here', onHere);
  return here;
}

export function invoke(command, args = {}) {
  return new Promise((resolve, reject) => {
    if (!bridgeAvailable()) {
      reject('the agent is not reachable from this page');
      return;
    }
    const id = nextCall++;
    calls.set(id, { resolve, reject });
    const message = { id, cmd: command };
    if (args instanceof ArrayBuffer) {
      message.bytes = toBase64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      message.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      message.args = args;
    }
    document.dispatchEvent(new CustomEvent('kav-ipc-call', { detail: JSON.stringify(message) }));
  });
}

export async function listen(event, handler) {
  const channel = new Channel((message) => handler(message));
  let eventId;
  try {
    eventId = await invoke('plugin:event|listen', { event, handler: channel });
  } catch (e) {
    channel.close();
    throw e;
  }
  return async () => {
    channel.close();
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}
