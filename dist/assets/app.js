// The front end's entry: shows the view of the route this window opened. Both windows get the start page
// ("/app" and "/app/quick-dump" have no file of their own); the inline script of the page already chose the
// view, before the styles applied.
import { mountMainView } from "./main-view.js";
import { mountQuickDumpView } from "./quick-dump-view.js";

if (document.documentElement.dataset.view === "quick-dump") mountQuickDumpView();
else mountMainView();
