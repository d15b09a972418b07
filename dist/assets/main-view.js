// The main window: the focus timer on the taskbar, badge and tooltip, desktop readouts, the command console
// and the event log.
import { app, appWindow, installDragRegions, invoke, isAvailable, listen } from "./bridge.js";
import { mountConsole } from "./console.js";
import { mountEventLog } from "./event-log.js";
import { FocusTimer } from "./timer.js";

const $ = (id) => document.getElementById(id);

const READOUT_INTERVAL_MS = 5_000;

function report(element, promise, done) {
  return promise.then(
    (value) => {
      if (done) element.textContent = done(value);
    },
    (error) => {
      element.textContent = `failed: ${error}`;
    },
  );
}

function mountTimer() {
  const timer = new FocusTimer({ minutes: Number($("timer-minutes").value) || 25 });
  const status = $("timer-state");
  let shown = { running: null, state: null, percent: null };

  // Tell the shell only what changed: the jump list follows running or not, the taskbar the progress.
  const sync = () => {
    const running = timer.state === "running";
    if (running !== shown.running) {
      report(status, invoke("update_jump_list", { isRunning: running }));
    }
    const state = { running: "normal", paused: "paused", idle: "none" }[timer.state];
    if (state !== shown.state || timer.percent !== shown.percent) {
      report(status, invoke("set_taskbar_progress", { progress: timer.percent, state }));
    }
    shown = { running, state, percent: timer.percent };
    $("timer-display").textContent = timer.display;
    $("timer-progress").value = timer.percent;
    $("timer-toggle").textContent = running ? "Pause" : timer.state === "paused" ? "Resume" : "Start";
    $("timer-minutes").disabled = timer.state !== "idle";
  };

  const act = (what, label) => {
    what();
    status.textContent = label;
    sync();
  };
  const start = () => act(() => timer.start(), "Focusing");
  const pause = () => act(() => timer.pause(), "Paused");
  const toggle = () => (timer.state === "running" ? pause() : start());
  const skip = () => act(() => timer.skip(), "Session skipped");

  $("timer-toggle").addEventListener("click", toggle);
  $("timer-skip").addEventListener("click", skip);
  $("timer-minutes").addEventListener("change", () => {
    timer.setMinutes(Number($("timer-minutes").value));
    sync();
  });
  setInterval(() => {
    if (timer.tick()) status.textContent = "Session complete";
    if (timer.state === "running" || shown.state !== "none") sync();
  }, 250);

  listen("tray-event", ({ payload }) => {
    if (payload === "toggle_timer") toggle();
    else if (payload === "skip_timer") skip();
  }).catch(() => {});
  listen("jump-list-action", ({ payload }) => {
    if (payload === "vorna://play") start();
    else if (payload === "vorna://pause") pause();
  }).catch(() => {});

  sync();
}

function mountTaskbarControls() {
  const status = $("taskbar-status");
  $("badge-set").addEventListener("click", () => {
    const count = Number($("badge-count").value);
    report(status, invoke("set_taskbar_badge", { count }), () => (count === 0 ? "Badge cleared" : `Badge ${count}`));
  });
  $("tooltip-set").addEventListener("click", () => {
    const tooltip = $("tooltip-text").value;
    report(status, invoke("set_tray_tooltip", { tooltip }), () => `Tooltip "${tooltip}"`);
  });
}

function mountReadouts() {
  const refresh = () => {
    report($("idle-time"), invoke("get_idle_time"), (seconds) => `${seconds} s`);
    report($("active-window"), invoke("get_active_window"), (w) =>
      w === null ? "no window has the focus" : `${w.title} (${w.process_name || "unknown process"})`,
    );
  };
  $("desktop-refresh").addEventListener("click", refresh);
  if (isAvailable()) {
    refresh();
    setInterval(refresh, READOUT_INTERVAL_MS);
  }
}

function mountTitleBar() {
  installDragRegions({ maximize: true });
  const ignore = () => {};
  $("win-minimize").addEventListener("click", () => appWindow.minimize().catch(ignore));
  $("win-maximize").addEventListener("click", () => appWindow.toggleMaximize().catch(ignore));
  // The shell hides the window instead of closing it.
  $("win-close").addEventListener("click", () => appWindow.close().catch(ignore));
  $("open-quick-dump").addEventListener("click", async () => {
    try {
      await appWindow.show("quick-dump");
      await appWindow.setFocus("quick-dump");
    } catch (e) {
      $("taskbar-status").textContent = `quick dump: ${e}`;
    }
  });
  Promise.all([app.name(), app.version()]).then(
    ([name, version]) => ($("app-info").textContent = `${name} ${version}`),
    () => {},
  );
}

export function mountMainView() {
  $("bridge-status").hidden = isAvailable();
  mountTitleBar();
  mountEventLog({ list: $("event-log"), clear: $("event-log-clear") });
  mountConsole({
    command: $("console-command"),
    commandList: $("console-command-list"),
    args: $("console-args"),
    run: $("console-run"),
    outcome: $("console-outcome"),
    status: $("console-status"),
    result: $("console-result"),
  });
  mountTimer();
  mountTaskbarControls();
  mountReadouts();
}
