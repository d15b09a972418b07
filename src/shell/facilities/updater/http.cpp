/*
 * Performs one bounded HTTPS GET through libcurl's easy interface. https_get sets up a handle,
 * runs it synchronously and maps libcurl's outcome to a Result. libcurl calls on_data with each
 * piece of the body. on_data counts the bytes against the limit and then either passes the piece
 * to the caller's sink (for a 200 reply only) or keeps it in the reply, and it reports progress. A
 * Transfer on https_get's stack is the state the two share, reached through CURLOPT_WRITEDATA.
 */
#include "shell/facilities/updater/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace shell::facilities {

namespace {

// Points at the caller's limits and callbacks instead of copying them, so it must not outlive the
// one curl_easy_perform call. too_large and stopped record why on_data returned 0, since libcurl
// reports both as the same write error.
struct Transfer {
  const HttpLimits* limits;
  const std::function<bool(const char*, std::size_t)>* sink;
  const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>* progress;
  CURL* curl;
  HttpReply reply;
  std::uint64_t received = 0;
  bool too_large = false;
  bool stopped = false;
};

// Any return other than len makes libcurl end the transfer. Example: with max_bytes 65536 and
// pieces of 16384, the fifth piece brings received to 81920 and ends it.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t.received += len;
  if (t.received > t.limits->max_bytes) {
    t.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  long status = 0;
  // The status is read for each piece, so the body of a non-200 reply, such as an error page, goes
  // into reply.body and never reaches the sink.
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (*t.sink && status == 200) {
    if (!(*t.sink)(data, len)) {
      t.stopped = true;
      return 0;
    }
  } else {
    t.reply.body.append(data, len);
  }
  if (*t.progress) {
    curl_off_t total = -1;
    // libcurl gives -1 when no length was announced, and that is passed on as nullopt.
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t.progress)(t.received,
                  total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return len;
}

}  // namespace

Result<HttpReply> https_get(const std::string& url, const HttpLimits& limits,
                            const std::function<bool(const char*, std::size_t)>& sink,
                            const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) {
  // call_once runs curl_global_init once per process, even when several threads call https_get at
  // the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // This refuses before any connection. The protocol options below also keep libcurl itself, and
  // every redirect, on https.
  if (!url.starts_with("https://")) return error("refused the address " + url + ": updates come over https only");
  CURL* curl = curl_easy_init();
  if (!curl) return error("cannot start an HTTPS transfer");
  Transfer t{&limits, &sink, &progress, curl, {}, 0, false, false};
  char why[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The limit is in seconds, so 900 s becomes 900000 ms. This bounds the whole transfer,
  // connection included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
  // This rejects a reply at once when its announced length is too large; on_data's own count still
  // catches a body with no length or a false one.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, why);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "vorna-updater");
  // OpenSSL's own convention for another trust store; libcurl itself does not read it.
  const char* env_ca = std::getenv("SSL_CERT_FILE");
  const std::string ca = !limits.ca_file.empty() ? limits.ca_file
                         : env_ca && *env_ca     ? std::string(env_ca)
                                                 : std::string();
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  // The status must be read before cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.reply.status);
  curl_easy_cleanup(curl);
  const std::string where = " (" + url + ")";
  // The size and sink checks come first, because libcurl reports both only as a generic write
  // error.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return error("the download is larger than " + std::to_string(limits.max_bytes) + " bytes" + where);
  if (t.stopped) return error("the download could not be stored" + where);
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return error("the download took longer than " + std::to_string(limits.timeout.count()) + " s" + where);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return error("refused a redirect away from https" + where);
  if (rc == CURLE_TOO_MANY_REDIRECTS) return error("too many redirects" + where);
  // why holds libcurl's detailed message when it wrote one; otherwise the code's generic text is
  // used.
  if (rc != CURLE_OK) return error(std::string(*why ? why : curl_easy_strerror(rc)) + where);
  // A non-200 status is not an error here; the caller must check reply.status.
  return std::move(t.reply);
}

}  // namespace shell::facilities
