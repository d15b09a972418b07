// The page's side of a window: the scripts put into every page, the messages its handlers receive and who sent
// them, replies and events back into it, and the events that wait for a page that is still loading.
#include <cstdlib>
#include <string_view>

#include "shell/gtk/bridge_message.hpp"
#include "shell/gtk/embedded_texts.hpp"
#include "shell/gtk/web_window.hpp"
#include "util/diag.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace shell::gtk {

namespace {

// Reads one property of the posted object; null when it is undefined.
GObjectPtr<JSCValue> property(JSCValue* object, const char* name) {
  auto v = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));  // (transfer full)
  if (v && jsc_value_is_undefined(v.get())) return {};
  return v;
}

// A string property's text; empty when it is not a string.
std::string text_property(JSCValue* object, const char* name) {
  std::string out;
  if (auto v = property(object, name); v && jsc_value_is_string(v.get())) {
    GCharPtr text(jsc_value_to_string(v.get()));  // (transfer full)
    if (text) out = text.get();
  }
  return out;
}

PostedMessage posted_message(JSCValue* value) {
  PostedMessage m;
  if (!jsc_value_is_object(value)) return m;
  if (auto id = property(value, "id"); id && jsc_value_is_number(id.get())) m.id = jsc_value_to_double(id.get());
  if (auto cmd = property(value, "cmd"); cmd && jsc_value_is_string(cmd.get())) {
    GCharPtr text(jsc_value_to_string(cmd.get()));  // (transfer full)
    if (text) m.cmd = text.get();
  }
  if (auto args = property(value, "args")) {
    GCharPtr json(jsc_value_to_json(args.get(), 0));  // (transfer full)
    // A failed conversion leaves an exception on the context; it is ours to clear.
    jsc_context_clear_exception(jsc_value_get_context(args.get()));
    if (json) {
      m.args = PostedMessage::Args::Text;
      m.args_text = json.get();
    } else {
      m.args = PostedMessage::Args::Unreadable;
    }
  }
  return m;
}

// The page's console reaches standard error through this handler, registered only with VORNA_WEBVIEW_CONSOLE=1
// (page/console.js).
constexpr std::string_view kConsoleHandler = "vornaConsole";
// The page says that its scripts have run (page/ready.js).
constexpr std::string_view kReadyHandler = "vornaReady";
constexpr std::size_t kMaxConsoleText = 8192;

bool console_wanted() {
  const char* v = std::getenv("VORNA_WEBVIEW_CONSOLE");
  return v && std::string_view(v) == "1";
}

// One line, whatever the page wrote: line breaks and other controls are spelled out.
std::string console_line(const std::string& label, std::string_view level, std::string_view text) {
  std::string out = "console " + label + " " + std::string(level) + ": ";
  for (unsigned char c : text.substr(0, kMaxConsoleText)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += '?';
    else out += static_cast<char>(c);
  }
  if (text.size() > kMaxConsoleText) out += "...";
  return out;
}

using UserScriptPtr = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;

// A script for the top frame at document start; with `only_at`, only where the address matches one of them.
void add_user_script(WebKitUserContentManager* content, const char* source, const gchar* const* only_at = nullptr) {
  UserScriptPtr script(webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_at,
                                              nullptr));  // (transfer full)
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

Result<> WebWindow::attach_page_bridge(const std::vector<std::string>& page_scripts) {
  auto token = make_frame_token();
  if (!token) return std::unexpected(token.error());
  frame_token_ = std::move(*token);
  content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());  // (transfer full)
  {
    // First of all scripts, and only where our own pages are: the key must reach no other document.
    const std::string own = own_url(scheme_, host_, "*");
    const gchar* const allow[] = {own.c_str(), nullptr};
    add_user_script(content_.get(), frame_guard_script(frame_token_).c_str(), allow);
  }
  for (const auto& script : page_scripts) add_page_script(script);
  add_message_handler(kBridgeHandler, G_CALLBACK(on_message));
  add_message_handler(kReadyHandler, G_CALLBACK(on_page_ready));
  add_user_script(content_.get(), embedded::ready_js().data());
  console_to_stderr_ = console_wanted();
  if (console_to_stderr_) {
    add_message_handler(kConsoleHandler, G_CALLBACK(on_console));
    add_user_script(content_.get(), embedded::console_js().data());
  }
  return {};
}

void WebWindow::add_message_handler(std::string_view name, GCallback on_posted) {
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  const std::string signal = "script-message-received::" + std::string(name);
  VORNA_GCC12_STRING_WARNINGS_END
  signals_.connect(content_.get(), signal.c_str(), on_posted, this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), std::string(name).c_str());
}

void WebWindow::detach_page_bridge() {
  for (std::string_view name : {kBridgeHandler, kReadyHandler})
    webkit_user_content_manager_unregister_script_message_handler(content_.get(), std::string(name).c_str());
  if (console_to_stderr_)
    webkit_user_content_manager_unregister_script_message_handler(content_.get(), std::string(kConsoleHandler).c_str());
}

void WebWindow::add_page_script(const std::string& script) { add_user_script(content_.get(), script.c_str()); }

void WebWindow::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebWindow::send_event(const std::string& name, const Json& payload) {
  // Events carry the application's data (sign-in results among them): a page from elsewhere gets none.
  if (!shows_own_content()) return;
  run_script(event_script(name, payload));
}

void WebWindow::deliver_event(const std::string& name, const Json& payload) {
  if (page_ready_ && !provisional_) return send_event(name, payload);
  // Until its modules have run, the page has no handler: a script sent now would be lost.
  if (waiting_events_.size() >= kMaxWaitingEvents) {
    waiting_events_.pop_front();
    if (!said_overflow_)
      util::eprint_line("window " + label_ + ": more than " + std::to_string(kMaxWaitingEvents) +
                        " events wait for its page to load; the oldest are dropped");
    said_overflow_ = true;
  }
  // With the page console on, what waited is told too: a developer can then see that a link came early.
  if (console_to_stderr_) util::eprint_line("window " + label_ + ": event " + name + " waits for its page to load");
  waiting_events_.emplace_back(name, payload);
  if (wait_source_) return;
  wait_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kMaxPageWaitMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebWindow*>(data);
        self->wait_source_.ended();
        util::eprint_line("window " + self->label_ + ": its page has not loaded in " +
                          std::to_string(kMaxPageWaitMs / 1000) + " s; " +
                          std::to_string(self->waiting_events_.size()) + " waiting events go to it as it stands");
        self->page_ready_ = true;  // until the next document
        self->provisional_ = false;
        self->flush_waiting_events();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void WebWindow::flush_waiting_events() {
  stop_waiting();
  auto events = std::move(waiting_events_);
  waiting_events_.clear();
  said_overflow_ = false;
  for (const auto& [name, payload] : events) send_event(name, payload);
}

void WebWindow::stop_waiting() { wait_source_.reset(); }

void WebWindow::answer(std::uint64_t generation, std::uint64_t id, const Reply& reply) {
  // A page loaded since the call has its own ids; the answer belongs to the page that is gone.
  if (generation != generation_) return;
  run_script(reply_script(id, reply));
}

WebWindow::Posted WebWindow::sender_of(JSCValue* value) {
  // A page from elsewhere has no key and needs none: all it may do is be refused as a remote caller.
  if (!shows_own_content()) return {Sender::ForeignPage, GObjectPtr<JSCValue>::ref(value)};
  if (jsc_value_is_object(value) && frame_token_ == text_property(value, "token")) {
    GObjectPtr<JSCValue> message = property(value, "message");
    if (!message)
      message = GObjectPtr<JSCValue>::adopt(jsc_value_new_undefined(jsc_value_get_context(value)));  // (full)
    return {Sender::TopFrame, std::move(message)};
  }
  // Another frame of our page: its own handlers post unwrapped. Answering it would put replies with ids it
  // chose into our page, so nothing is sent back.
  ++other_frame_messages_;
  if (said_other_frame_ != generation_ + 1) {
    said_other_frame_ = generation_ + 1;
    util::eprint_line("bridge: window " + label_ +
                      ": a frame that is not its page's top frame posted to the shell; dropped (and the rest from "
                      "this page's frames)");
  }
  return {Sender::OtherFrame, {}};
}

void WebWindow::handle_message(JSCValue* posted) {
  auto backend = backend_.lock();
  if (!backend) return;
  Posted from = sender_of(posted);
  if (from.sender == Sender::OtherFrame) return;
  ReadMessage read = read_posted_message(posted_message(from.message.get()));
  if (auto* dropped = std::get_if<Unanswerable>(&read)) {
    util::eprint_line("bridge: window " + label_ + " posted a message nobody can answer: " + dropped->why);
    return;
  }
  if (auto* refused = std::get_if<BridgeRefusal>(&read)) {
    answer(generation_, refused->id, Reply{false, Json(refused->message)});
    return;
  }
  auto& call = std::get<BridgeCall>(read);
  Invoke invoke;
  invoke.name = call.cmd;
  invoke.body = std::move(call.args);
  invoke.window_label = label_;
  invoke.local_origin = from.sender == Sender::TopFrame;
  std::weak_ptr<WebWindow> weak = weak_from_this();
  std::weak_ptr<GtkBackend> weak_backend = backend_;
  const std::uint64_t generation = generation_, id = call.id;
  // Answers may come from any thread; they reach the page on the main loop.
  Resolver resolver(invoke.name, [weak, weak_backend, generation, id](Reply reply) {
    auto b = weak_backend.lock();
    if (!b) return;
    b->post([weak, generation, id, reply = std::move(reply)] {
      if (auto w = weak.lock()) w->answer(generation, id, reply);
    });
  });
  backend->post([weak_backend, invoke = std::move(invoke), resolver]() mutable {
    auto b = weak_backend.lock();
    if (b && b->hooks().invoke) b->hooks().invoke(std::move(invoke), resolver);
  });
}

void WebWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  static_cast<WebWindow*>(self)->handle_message(webkit_javascript_result_get_js_value(result));
}

void WebWindow::on_console(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  Posted from = self->sender_of(webkit_javascript_result_get_js_value(result));
  if (from.sender == Sender::OtherFrame) return;
  JSCValue* value = from.message.get();
  if (!jsc_value_is_object(value)) return;
  std::string level = text_property(value, "level");
  if (level != "log" && level != "info" && level != "warn" && level != "error" && level != "debug") level = "log";
  util::eprint_line(console_line(self->label_, level, text_property(value, "text")));
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // The page now shown is about to go: what is raised from now on is for the next one.
      self->provisional_ = true;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      self->provisional_ = false;
      self->page_ready_ = false;
      ++self->generation_;
      const char* uri = webkit_web_view_get_uri(view);
      self->committed_uri_ = uri ? uri : "";
      self->committed_in_process_ = true;
      self->release_followers();
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      // Also after a load that failed before committing: the old page stays and takes what waited.
      self->provisional_ = false;
      if (self->page_ready_) self->flush_waiting_events();
      self->release_followers();
      break;
    default: break;
  }
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->committed_in_process_ = false;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const gint64 now = g_get_monotonic_time();
  if (now - self->last_reload_us_ > gint64{kPageReloadWindowMs} * 1000) self->reloads_ = 0;  // a page that lasted
  const std::string why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "ended";
  if (self->reloads_ >= kMaxPageReloads) {
    util::eprint_line("window " + self->label_ + ": its web process " + why + " again, " +
                      std::to_string(self->reloads_ + 1) + " times in a row; its page is not loaded again");
    return;
  }
  ++self->reloads_;
  self->last_reload_us_ = now;
  util::eprint_line("window " + self->label_ + ": its web process " + why + "; its page is loaded again");
  // What is raised from now waits for the new page, as for the first one.
  self->page_ready_ = false;
  self->reload_uri_ = self->shows_own_content() ? self->committed_uri_ : self->home_uri_;
  // Every view of the process is told in this same dispatch, the lead possibly after this one: the load waits
  // for the next turn of the loop, when the lead knows that its process is gone.
  self->reload_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebWindow*>(data);
        self->reload_source_.ended();
        self->load_page(self->reload_uri_);
        return G_SOURCE_REMOVE;
      },
      self, nullptr);
}

void WebWindow::on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // A frame saying so early would have events go to a page without its handlers.
  if (self->sender_of(webkit_javascript_result_get_js_value(result)).sender == Sender::OtherFrame) return;
  self->page_ready_ = true;
  if (!self->provisional_) self->flush_waiting_events();
}

}  // namespace shell::gtk
