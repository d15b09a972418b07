#pragma once
// A small HTTPS server on 127.0.0.1 for client tests: one connection at a time on a thread of its own, each
// request answered by the test's handler. The certificate and key are PEM files the test made. Made without
// them it speaks plain HTTP (a page of another origin for a web view, say).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpsResponse {
  int status = 200;
  std::string body = {};
  std::string location = {};             // for a redirect
  bool endless = false;                  // a body that never ends (no length), until the client goes
  std::chrono::milliseconds trickle{0};  // when set: the body one byte at a time with this pause before each
  std::string content_type = {};
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsResponse(const std::string& target)>;
  HttpsServer(const std::string& cert_file, const std::string& key_file, Handler handler);
  explicit HttpsServer(Handler handler);  // plain HTTP
  ~HttpsServer();
  std::uint16_t port() const { return port_; }
  std::string base() const { return (ctx_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  std::vector<std::string> requests() const;  // the request targets, in order

 private:
  void listen();
  void serve();
  void* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Makes a test CA and two server certificates it signed in `dir` with the openssl tool: ca.pem, server.pem and
// server.key for the IP address 127.0.0.1, other-name.pem and other-name.key for the name updates.other.test
// alone (a certificate a client must refuse at 127.0.0.1). False when the tool failed.
bool make_test_certificates(const std::string& dir);

}  // namespace testsupport
