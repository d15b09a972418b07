// What a browser (or anything else on this machine) sends the sign-in listener: judged complete and cut off.
#include <cstddef>
#include <cstdint>
#include <string>

#include "oauth/callback.hpp"

using namespace app_lib::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OAuthRequestBytes request{std::string(reinterpret_cast<const char*>(data), size), true};
  auto complete = judge_oauth_request(request, "expected-state");
  request.line_complete = false;
  auto cut = judge_oauth_request(request, "expected-state");
  // A line that did not end is never taken as a sign-in, whatever its prefix says.
  if (cut.delivered) __builtin_trap();
  if (complete.delivered) (void)serialize_oauth_callback_payload(*complete.delivered).dump();
  return 0;
}
