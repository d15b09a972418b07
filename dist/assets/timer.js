// The focus timer: idle, running or paused, counting down one session. The shell has no timer of its own;
// it only shows this one on the taskbar and passes the tray's and the jump list's requests here.

export class FocusTimer {
  constructor({ minutes = 25, now = () => Date.now() } = {}) {
    this.now = now;
    this.durationMs = minutes * 60_000;
    this.state = "idle";
    this.remainingMs = this.durationMs;
    this.endsAt = 0;
  }

  setMinutes(minutes) {
    if (this.state !== "idle" || !(minutes > 0)) return;
    this.durationMs = Math.round(minutes * 60_000);
    this.remainingMs = this.durationMs;
  }

  start() {
    if (this.state === "running") return;
    this.state = "running";
    this.endsAt = this.now() + this.remainingMs;
  }

  pause() {
    if (this.state !== "running") return;
    this.remainingMs = Math.max(0, this.endsAt - this.now());
    this.state = "paused";
  }

  toggle() {
    if (this.state === "running") this.pause();
    else this.start();
  }

  // Ends the session at once, as if it had run out.
  skip() {
    this.state = "idle";
    this.remainingMs = this.durationMs;
  }

  // Brings the count up to date; true when the session has just run out.
  tick() {
    if (this.state !== "running") return false;
    this.remainingMs = Math.max(0, this.endsAt - this.now());
    if (this.remainingMs > 0) return false;
    this.skip();
    return true;
  }

  // Whole percent of the session done, 0 to 100.
  get percent() {
    if (this.state === "idle" || this.durationMs <= 0) return 0;
    return Math.min(100, Math.floor(((this.durationMs - this.remainingMs) * 100) / this.durationMs));
  }

  get display() {
    const seconds = Math.ceil(this.remainingMs / 1000);
    const mm = String(Math.floor(seconds / 60)).padStart(2, "0");
    const ss = String(seconds % 60).padStart(2, "0");
    return `${mm}:${ss}`;
  }
}
