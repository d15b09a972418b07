// The page's console, passed on to the shell (VORNA_WEBVIEW_CONSOLE=1): the console's calls, uncaught errors,
// unhandled rejections and the content policy's refusals. It runs before the page's own scripts and keeps
// the handler it found, so a page that replaces console methods later still reaches it.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornaConsole;
  if (!handler) return;
  const limit = 8192;
  const show = (part) => {
    if (typeof part === "string") return part;
    if (part instanceof Error) return part.stack ? `${part}\n${part.stack}` : String(part);
    try {
      const json = JSON.stringify(part);
      return json === undefined ? String(part) : json;
    } catch {
      return String(part);
    }
  };
  const post = (level, parts) => {
    let text;
    try {
      text = parts.map(show).join(" ");
    } catch {
      text = "(a message that cannot be shown)";
    }
    if (text.length > limit) text = text.slice(0, limit) + "...";
    try {
      handler.postMessage({ level, text });
    } catch {}
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function (...args) {
      post(level, args);
      return original.apply(this, args);
    };
  }
  addEventListener("error", (e) => {
    if (e instanceof ErrorEvent) post("error", [`uncaught ${e.message} (${e.filename}:${e.lineno}:${e.colno})`]);
  });
  addEventListener("unhandledrejection", (e) => post("error", ["unhandled rejection:", e.reason]));
  addEventListener("securitypolicyviolation", (e) =>
    post("error", [`refused by the content policy (${e.violatedDirective}): ${e.blockedURI}`]));
})();
