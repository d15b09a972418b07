#pragma once
// HTTPS GETs for the updater, through libcurl: https only (redirects too), the system's certificate checks,
// every transfer bounded in size, time and redirects.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/types.hpp"

namespace shell::facilities {

struct HttpLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds timeout{30};
  long max_redirects = 5;
  std::string ca_file;  // empty: SSL_CERT_FILE when set, else libcurl's system bundle
};

struct HttpReply {
  long status = 0;
  std::string body;  // when asked to keep it
};

// `sink` takes each piece of the body (false stops the transfer); `progress` sees the bytes so far and the
// announced length. The body is kept in the reply only without a sink.
Result<HttpReply> https_get(const std::string& url, const HttpLimits& limits,
                            const std::function<bool(const char*, std::size_t)>& sink = {},
                            const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress = {});

}  // namespace shell::facilities
