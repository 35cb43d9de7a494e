// Remote control from the technician's page: pointer and keys over the video go to the
// agent as kav-input messages, and a click on an entry of the display list selects that
// display on kav-control. Positions are fractions of the picture (0 the first pixel, 1
// the last), measured inside the letterboxed picture, not the element. Keys go by
// KeyboardEvent.code as Windows virtual-key codes with the extended flag.

const VK = {
  Backspace: 0x08, Tab: 0x09, Enter: 0x0D, NumpadEnter: 0x0D, ShiftLeft: 0xA0, ShiftRight: 0xA1,
  ControlLeft: 0xA2, ControlRight: 0xA3, AltLeft: 0xA4, AltRight: 0xA5, Pause: 0x13,
  CapsLock: 0x14, Escape: 0x1B, Space: 0x20, PageUp: 0x21, PageDown: 0x22, End: 0x23, Home: 0x24,
  ArrowLeft: 0x25, ArrowUp: 0x26, ArrowRight: 0x27, ArrowDown: 0x28, PrintScreen: 0x2C,
  Insert: 0x2D, Delete: 0x2E, MetaLeft: 0x5B, MetaRight: 0x5C, ContextMenu: 0x5D,
  NumpadMultiply: 0x6A, NumpadAdd: 0x6B, NumpadSubtract: 0x6D, NumpadDecimal: 0x6E,
  NumpadDivide: 0x6F, NumLock: 0x90, ScrollLock: 0x91, Semicolon: 0xBA, Equal: 0xBB, Comma: 0xBC,
  Minus: 0xBD, Period: 0xBE, Slash: 0xBF, Backquote: 0xC0, BracketLeft: 0xDB, Backslash: 0xDC,
  BracketRight: 0xDD, Quote: 0xDE, IntlBackslash: 0xE2,
};
for (let i = 0; i < 26; i++) VK[`Key${String.fromCharCode(65 + i)}`] = 65 + i;
for (let i = 0; i < 10; i++) {
  VK[`Digit${i}`] = 0x30 + i;
  VK[`Numpad${i}`] = 0x60 + i;
}
for (let i = 1; i <= 12; i++) VK[`F${i}`] = 0x6F + i;

const EXTENDED = new Set(['NumpadEnter', 'ControlRight', 'AltRight', 'PageUp', 'PageDown', 'End',
  'Home', 'ArrowLeft', 'ArrowUp', 'ArrowRight', 'ArrowDown', 'Insert', 'Delete', 'MetaLeft',
  'MetaRight', 'ContextMenu', 'NumpadDivide', 'NumLock', 'PrintScreen']);

const BUTTONS = ['left', 'middle', 'right'];

// sendInput / sendControl take a plaintext; they may fail while no session runs.
export function attachRemoteControl(video, displays, sendInput, sendControl) {
  let monitorIndex = 0;
  let seq = 0;
  const send = (message) => Promise.resolve().then(() => sendInput(JSON.stringify(message))).catch(() => {});

  // The picture inside the element (object-fit: contain leaves bars).
  const position = (e) => {
    const r = video.getBoundingClientRect();
    const vw = video.videoWidth || r.width;
    const vh = video.videoHeight || r.height;
    const scale = Math.min(r.width / vw, r.height / vh);
    const w = vw * scale;
    const h = vh * scale;
    const left = r.left + (r.width - w) / 2;
    const top = r.top + (r.height - h) / 2;
    const clamp = (v) => Math.min(1, Math.max(0, v));
    // In picture pixels, then as a fraction where 1 is the last pixel.
    const px = ((e.clientX - left) / w) * vw;
    const py = ((e.clientY - top) / h) * vh;
    return { x: clamp(px / Math.max(vw - 1, 1)), y: clamp(py / Math.max(vh - 1, 1)) };
  };

  video.tabIndex = 0;
  video.addEventListener('pointermove', (e) => send({ type: 'mouse_move', monitorIndex, ...position(e), seq: seq++ }));
  for (const [event, action] of [['pointerdown', 'down'], ['pointerup', 'up']]) {
    video.addEventListener(event, (e) => {
      if (event === 'pointerdown') video.focus();
      send({ type: 'mouse_button', monitorIndex, button: BUTTONS[e.button] ?? 'left', action, ...position(e), seq: seq++ });
      e.preventDefault();
    });
  }
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  video.addEventListener('wheel', (e) => {
    // Pixels or lines to Windows wheel units (120 a notch), forward = up.
    const unit = e.deltaMode === 0 ? 1.2 : 40;
    send({ type: 'mouse_wheel', monitorIndex, deltaX: Math.round(e.deltaX * unit),
      deltaY: Math.round(-e.deltaY * unit), ...position(e), seq: seq++ });
    e.preventDefault();
  }, { passive: false });
  for (const [event, action] of [['keydown', 'down'], ['keyup', 'up']]) {
    video.addEventListener(event, (e) => {
      const vkCode = VK[e.code];
      if (vkCode === undefined) return;
      send({ type: 'key_event', action, vkCode, code: e.code, extended: EXTENDED.has(e.code),
        shift: e.shiftKey, ctrl: e.ctrlKey, alt: e.altKey, meta: e.metaKey, seq: seq++ });
      e.preventDefault();
    });
  }
  // Keys held when the picture loses the keyboard would stay down on the PC.
  video.addEventListener('blur', () => send({ type: 'release_all_keys' }));

  displays.addEventListener('click', (e) => {
    const item = e.target.closest('li');
    if (!item) return;
    const index = [...displays.children].indexOf(item);
    if (index < 0) return;
    monitorIndex = index;
    Promise.resolve().then(() => sendControl(JSON.stringify({ type: 'select_monitor', monitorIndex: index }))).catch(() => {});
  });
}
