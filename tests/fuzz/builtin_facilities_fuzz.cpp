// A page's calls of the window, webview, app, path and notification facilities: the first byte picks the command, the
// rest is the arguments' JSON text as a bridge takes it. Every call must be answered, and what the path arithmetic
// makes must be bounded and normalised for good.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "shell/app.hpp"
#include "shell/facilities/notification.hpp"
#include "shell/facilities/path.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/shell/call_admission.hpp"

namespace {

constexpr const char* kCommands[] = {
    "plugin:window|title",
    "plugin:window|inner_size",
    "plugin:window|center",
    "plugin:window|monitor_from_point",
    "plugin:window|current_monitor",
    "plugin:window|is_maximized",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|cursor_position",
    "plugin:window|activity_name",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:event|listen",
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|dirname",
    "plugin:path|basename",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    // the records a page makes the notification facility keep
    "plugin:notification|register_listener",
    "plugin:notification|register_action_types",
    "plugin:notification|create_channel",
    "plugin:notification|notify",
    "plugin:notification|cancel",
    "plugin:notification|batch",
};

struct Running {
  std::shared_ptr<shell::headless::HeadlessBackend> backend =
      std::make_shared<shell::headless::HeadlessBackend>(shell::headless::HeadlessOptions{.record_history = false});
  std::optional<shell::App> app;
  Running() {
    shell::Context c;
    c.product_name = "Vorna App";
    c.identifier = "com.vorna.app";
    shell::WindowSpec main, quick;
    main.label = "main";
    quick.label = "quick-dump";
    quick.visible = false;
    c.windows = {main, quick};
    c.admission = testsupport::FakeCallAdmission::all();
    shell::Builder b;
    b.backend(backend);
    b.facility(shell::facilities::notification_facility());
    app = *b.build(std::move(c));
    std::thread([a = *app] { a.run_return({}); }).detach();
    while (!backend->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Running running;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  shell::Invoke call;
  call.name = kCommands[data[0] % std::size(kCommands)];
  call.window_label = "main";
  call.set_json_text(text);
  auto reply = running.backend->invoke(std::move(call));
  if (reply.wait_for(std::chrono::seconds(5)) != std::future_status::ready) std::abort();  // a call left hanging
  const shell::Reply r = reply.get();
  if (!r.ok && !r.value.is_string()) std::abort();
  if (r.ok && r.value.is_string() &&
      r.value.get_ref<const std::string&>().size() > 2 * shell::facilities::kMaxPathBytes)
    std::abort();

  // The arithmetic on the raw text: normalising twice changes nothing more.
  const std::string once = shell::facilities::normalize_path(text);
  if (shell::facilities::normalize_path(once) != once) std::abort();
  (void)shell::facilities::dirname_of(text);
  (void)shell::facilities::basename_of(text, text.substr(0, text.size() / 4));
  (void)shell::facilities::extname_of(text);
  return 0;
}
