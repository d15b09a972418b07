// The log of every event that reaches this page.
import { listen, onAnyEvent } from "./bridge.js";
import { SHELL_EVENTS } from "./commands.js";

const MAX_ENTRIES = 200;

function describe(payload) {
  return payload === undefined ? "" : JSON.stringify(payload);
}

export function mountEventLog({ list, clear }) {
  onAnyEvent(({ event, payload }) => {
    // For the developer tools, and for standard error with VORNA_WEBVIEW_CONSOLE=1.
    console.debug(`event ${event} ${describe(payload)}`);
    const item = document.createElement("li");
    item.dataset.event = event;
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = new Date().toLocaleTimeString();
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = event;
    const body = document.createElement("span");
    body.className = "payload";
    body.textContent = describe(payload);
    item.append(time, name, body);
    list.prepend(item);
    while (list.children.length > MAX_ENTRIES) list.lastElementChild.remove();
  });
  clear.addEventListener("click", () => list.replaceChildren());
  // The shell delivers every event to every page; listening tells it which ones this page follows.
  const noop = () => {};
  return Promise.allSettled(SHELL_EVENTS.map((name) => listen(name, noop)));
}
