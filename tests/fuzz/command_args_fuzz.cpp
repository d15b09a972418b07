// A page's call arguments: taken as a bridge takes them (JSON text), then read with every decoder the command
// table uses, under keys that the input itself names as well as fixed ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/command_args.hpp"
#include "shell/invoke.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  shell::Invoke call;
  call.name = "fuzz_command";
  call.set_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (shell::body_refusal(call)) return 0;  // what App::handle_invoke answers before any command sees it
  app_lib::CommandArgs args(call);
  std::string keys[] = {"path", "port", "hosts", "", "mountId"};
  if (const auto* body = call.json(); body && body->is_object() && !body->empty()) keys[3] = body->begin().key();
  for (const auto& key : keys) {
    (void)args.string(key);
    (void)args.optional_string(key);
    (void)args.boolean(key);
    (void)args.u16(key);
    (void)args.optional_u16(key);
    (void)args.u32(key);
    (void)args.u64(key);
    (void)args.string_list(key);
  }
  return 0;
}
