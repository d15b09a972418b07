// A page's call arguments: parsed as the bridge parses them, then read with every decoder the command table
// uses, under keys that the input itself names as well as fixed ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/command_args.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = util::parse_json_bounded(text);
  if (!parsed) return 0;
  shell::Invoke call;
  call.name = "fuzz_command";
  call.body.emplace<shell::Json>(std::move(*parsed));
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
