// The quick-dump window: a capture pad that keeps short notes in this device's local storage.
import { appWindow, installDragRegions } from "./bridge.js";

const $ = (id) => document.getElementById(id);
const STORAGE_KEY = "vorna.quickDump";
const KEEP = 50;
const SHOWN = 5;

function load() {
  try {
    const notes = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? "[]");
    return Array.isArray(notes) ? notes : [];
  } catch {
    return [];
  }
}

function render(notes) {
  $("quick-list").replaceChildren(
    ...notes.slice(0, SHOWN).map((note) => {
      const item = document.createElement("li");
      item.textContent = note.text;
      item.title = new Date(note.at).toLocaleString();
      return item;
    }),
  );
}

export function mountQuickDumpView() {
  installDragRegions();
  const pad = $("quick-pad");
  const status = $("quick-status");
  const hide = () => appWindow.hide().catch((e) => (status.textContent = `hide: ${e}`));

  const keep = () => {
    const text = pad.value.trim();
    if (!text) return;
    const notes = [{ at: Date.now(), text }, ...load()].slice(0, KEEP);
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify(notes));
      status.textContent = "Kept";
      pad.value = "";
    } catch (e) {
      status.textContent = `not kept: ${e}`;
    }
    render(notes);
    pad.focus();
  };

  $("quick-save").addEventListener("click", keep);
  $("quick-hide").addEventListener("click", hide);
  pad.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      keep();
    } else if (e.key === "Escape") {
      hide();
    }
  });
  window.addEventListener("focus", () => pad.focus());
  render(load());
  pad.focus();
}
