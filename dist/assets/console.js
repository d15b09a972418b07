// The command console: a command name, its JSON arguments, and the result or the rejection text.
import { invoke } from "./bridge.js";
import { BUILTIN_COMMANDS, PROGRAM_COMMANDS } from "./commands.js";

const TEMPLATES = { ...PROGRAM_COMMANDS, ...BUILTIN_COMMANDS };

export function mountConsole({ command, commandList, args, run, outcome, status, result }) {
  for (const name of Object.keys(TEMPLATES)) {
    const option = document.createElement("option");
    option.value = name;
    commandList.append(option);
  }

  // A known name fills in its template, unless the arguments were edited by hand.
  let lastTemplate = args.value;
  command.addEventListener("input", () => {
    const template = TEMPLATES[command.value];
    if (!template || args.value !== lastTemplate) return;
    args.value = lastTemplate = JSON.stringify(template, null, 2);
  });

  const show = (kind, label, text) => {
    outcome.dataset.outcome = kind;
    status.textContent = label;
    result.textContent = text;
  };

  const execute = async () => {
    const name = command.value.trim();
    if (!name) return show("invalid", "no command", "Type a command name.");
    let parsed;
    try {
      parsed = args.value.trim() === "" ? {} : JSON.parse(args.value);
    } catch (e) {
      return show("invalid", "invalid JSON", String(e.message ?? e));
    }
    show("running", "running", "");
    try {
      const value = await invoke(name, parsed);
      show("ok", "ok", JSON.stringify(value ?? null, null, 2));
    } catch (e) {
      show("rejected", "rejected", typeof e === "string" ? e : JSON.stringify(e));
    }
  };

  run.addEventListener("click", execute);
  args.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      execute();
    }
  });
  command.addEventListener("keydown", (e) => {
    if (e.key === "Enter") execute();
  });
}
