// Puts each of our message handlers' postMessage, in the top frame of our own page, behind one that posts
// {token, message}. The page keeps calling postMessage as before; a frame of another origin has handlers of
// its own, which post unwrapped, and cannot reach this closure. The shell calls it with the window's key.
((token) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  const kept = [];
  for (const name of ["vorna", "vornaReady", "vornaConsole"]) {
    const handler = handlers[name];
    if (!handler || typeof handler.postMessage !== "function") continue;
    const post = handler.postMessage.bind(handler);
    Object.defineProperty(handler, "postMessage", { value: (message) => post({ token, message }) });
    kept.push(handler);
  }
  // A handler object nothing refers to is collected and made anew on the next look, without the wrapper.
  Object.defineProperty(window, Symbol("vorna handlers"), { value: kept });
})
