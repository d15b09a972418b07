// The page side of the shell's command bridge (docs/frontend.md has the whole contract).
//
// Calls go to the shell through the script message handler "vorna":
//   window.webkit.messageHandlers.vorna.postMessage({id, cmd, args})
// and the shell answers, and pushes events, by calling window.__vornaDeliver with one of
//   {kind: "reply", id, ok, value}   value is the result, or the rejection text when ok is false
//   {kind: "event", name, payload}

export const NOT_AVAILABLE = "the Vorna shell's command bridge is not available in this page";

const pending = new Map(); // call id -> {resolve, reject}
const listeners = new Map(); // event name -> Set of handlers
const anyListeners = new Set();
let nextId = 1;

function channel() {
  const handler = globalThis.webkit?.messageHandlers?.vorna;
  return handler && typeof handler.postMessage === "function" ? handler : null;
}

export function isAvailable() {
  return channel() !== null;
}

// Runs a command; resolves with its value, rejects with the shell's rejection text.
export function invoke(cmd, args = {}) {
  const ch = channel();
  if (!ch) return Promise.reject(NOT_AVAILABLE);
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      ch.postMessage({ id, cmd, args });
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
}

function callSafely(handler, event) {
  try {
    handler(event);
  } catch (e) {
    console.error("event handler failed", event.event, e);
  }
}

function deliver(message) {
  if (message === null || typeof message !== "object") return;
  if (message.kind === "reply") {
    const call = pending.get(message.id);
    if (!call) return; // unknown, late or repeated: the call was answered already
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.value);
  } else if (message.kind === "event" && typeof message.name === "string") {
    const event = { event: message.name, payload: message.payload };
    for (const handler of [...anyListeners]) callSafely(handler, event);
    for (const handler of [...(listeners.get(message.name) ?? [])]) callSafely(handler, event);
  }
}

// Fixed, so that no other script of the page can take the shell's answers.
Object.defineProperty(window, "__vornaDeliver", { value: deliver, writable: false, configurable: false });

// Calls handler({event, payload}) for each event of that name; resolves with a function that stops it.
export async function listen(name, handler) {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(handler);
  let eventId;
  try {
    eventId = await invoke("plugin:event|listen", { event: name });
  } catch (e) {
    set.delete(handler);
    throw e;
  }
  return async () => {
    set.delete(handler);
    await invoke("plugin:event|unlisten", { event: name, eventId });
  };
}

// Every event that reaches this page, whatever its name (the event log uses it).
export function onAnyEvent(handler) {
  anyListeners.add(handler);
  return () => anyListeners.delete(handler);
}

function windowCommand(cmd, label) {
  return invoke(`plugin:window|${cmd}`, label ? { label } : {});
}

// This page's window, or the window with the given label.
export const appWindow = {
  show: (label) => windowCommand("show", label),
  hide: (label) => windowCommand("hide", label),
  close: (label) => windowCommand("close", label),
  minimize: (label) => windowCommand("minimize", label),
  unminimize: (label) => windowCommand("unminimize", label),
  toggleMaximize: (label) => windowCommand("toggle_maximize", label),
  setFocus: (label) => windowCommand("set_focus", label),
  startDragging: () => windowCommand("start_dragging"),
  isVisible: (label) => windowCommand("is_visible", label),
  isMinimized: (label) => windowCommand("is_minimized", label),
};

export const app = {
  name: () => invoke("plugin:app|name"),
  version: () => invoke("plugin:app|version"),
  identifier: () => invoke("plugin:app|identifier"),
};

const INTERACTIVE = "button, input, textarea, select, a, label";

// The windows have no frame: elements marked data-drag-region move the window; with `maximize`, a double
// click there maximises or restores it.
export function installDragRegions({ root = document, maximize = false } = {}) {
  root.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    if (!e.target.closest("[data-drag-region]") || e.target.closest(INTERACTIVE)) return;
    appWindow.startDragging().catch(() => {});
  });
  if (!maximize) return;
  root.addEventListener("dblclick", (e) => {
    if (!e.target.closest("[data-drag-region]") || e.target.closest(INTERACTIVE)) return;
    appWindow.toggleMaximize().catch(() => {});
  });
}

// For the developer tools console and for tests that drive the page.
window.__VORNA__ = Object.freeze({ invoke, listen, onAnyEvent, window: appWindow, app, isAvailable });
