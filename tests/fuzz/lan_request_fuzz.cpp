// A locker request as another device sends it: the head and body split, the declared length, the request and
// its query, and the gate's decisions on what the request carries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lan_storage/http_request.hpp"
#include "lan_storage/server/gate.hpp"

using namespace app_lib::lan_storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)declared_content_length(raw);
  (void)split_head_body(raw);
  auto request = parse_http_request(raw);
  if (!request) return 0;
  std::string_view path = request->target;
  QueryParams query;
  if (auto split = split_request_target(request->target)) {
    path = split->first;
    query = parse_query_string(split->second);
  }
  const WebviewOrigin webview{"vorna-app", "app.localhost"};
  const std::optional<std::string> bound = std::string("0.0.0.0:42880");
  const std::optional<std::string> local = std::string("192.168.1.20");
  for (const auto& [name, value] : request->headers) {
    (void)is_trusted_host(value, bound, local, webview);
    (void)is_allowed_origin(value, webview);
    (void)is_digit_run(value);
  }
  (void)is_trusted_host(path, std::nullopt, std::nullopt, webview);
  (void)request_token(request->headers, query);
  return 0;
}
