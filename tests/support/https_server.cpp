/*
 * Serves one connection at a time on a thread started by listen(): it polls the listener every 50
 * ms so stop_ is noticed, accepts, wraps the socket in TLS when ctx_ is set, reads the head and
 * records its target under mu_. It then writes the handler's response, in one piece, a byte at a
 * time, or without end, and closes. ctx_ holds the SSL_CTX as void*, null for plain HTTP. The
 * destructor sets stop_ and joins before closing the listener and freeing the context, so serve()
 * never uses either after they go. make_test_certificates builds the PEM files with the openssl
 * command-line tool, one shell command after another.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

HttpsServer::HttpsServer(const std::string& cert_file, const std::string& key_file, Handler handler)
    : handler_(std::move(handler)) {
  // A client that goes mid-body (a refused download) must not end the test process on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("https test server: bad certificate or key");
  // Set before listen() starts the thread, so TLS is used from the first connection.
  ctx_ = ctx;
  listen();
}

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  listen();
}

// The zeroed address has port 0, so the kernel picks a free port, which getsockname reads back
// into port_ before the thread starts.
void HttpsServer::listen() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("https test server: cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// stop_ is seen within one 50 ms poll, but a connection being served finishes its current write
// first (at most 5 s each).
HttpsServer::~HttpsServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// A copy under mu_, since serve() appends from its own thread.
std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each read and write is bounded to 5 s, so a client that stalls holds up this single loop for
    // at most that long per call.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, fd);
    }
    auto read_some = [&](char* to, int n) {
      return ssl ? SSL_read(ssl, to, n) : static_cast<int>(::recv(fd, to, static_cast<std::size_t>(n), 0));
    };
    // True only when SSL_write succeeds or send writes all n bytes; a short plain send counts as
    // failure.
    auto write = [&](const char* from, int n) {
      return ssl ? SSL_write(ssl, from, n) > 0 : ::send(fd, from, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    };
    // A failed handshake gets nothing read or written; the connection is just closed.
    if (!ssl || SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // Reads until the blank line or 64 KiB; a close or error ends early, and whatever arrived is
      // parsed anyway.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = read_some(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The target lies between the first two spaces: "GET /a?b HTTP/1.1" gives "/a?b". A head
      // without two spaces gets no reply and no record.
      const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(target);
        }
        HttpsResponse r = handler_(target);
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
        if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
        // Without Content-Length an endless body is read until close; a trickled body is held back
        // and written byte by byte below.
        if (!r.endless) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        out += "\r\n";
        if (!r.endless && r.trickle.count() == 0) out += r.body;
        bool ok = write(out.data(), static_cast<int>(out.size()));
        // A pause before each byte: a 10-byte body at 100 ms takes about one second.
        for (std::size_t i = 0; r.trickle.count() > 0 && ok && !stop_ && i < r.body.size(); ++i) {
          std::this_thread::sleep_for(r.trickle);
          ok = write(&r.body[i], 1);
        }
        const std::string chunk(64 * 1024, 'x');
        while (r.endless && ok && !stop_) ok = write(chunk.data(), static_cast<int>(chunk.size()));
        if (ssl) SSL_shutdown(ssl);
      }
    }
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }
}

bool make_test_certificates(const std::string& dir) {
  // The directory is single-quoted for the shell; the commands run in order and the first failure
  // returns false.
  const std::string d = "'" + dir + "'";
  const std::string cmds[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Vorna-Test-CA "
      "-keyout " +
          d + "/ca.key -out " + d +
          "/ca.pem -addext basicConstraints=critical,CA:TRUE "
          "-addext keyUsage=critical,keyCertSign",
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + d +
          "/server.key -out " + d + "/server.csr",
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > " + d + "/ext.cnf",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 "
          "-extfile " +
          d + "/ext.cnf -out " + d + "/server.pem",
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=updates.other.test -keyout " + d +
          "/other-name.key -out " + d + "/other-name.csr",
      "printf 'subjectAltName=DNS:updates.other.test\\nbasicConstraints=CA:FALSE\\n' > " + d + "/other-ext.cnf",
      "openssl x509 -req -in " + d + "/other-name.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial "
          "-days 2 -extfile " +
          d + "/other-ext.cnf -out " + d + "/other-name.pem"};
  for (const auto& c : cmds)
    if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) return false;
  return true;
}

}  // namespace testsupport
