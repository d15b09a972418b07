#include "support/fake_discord_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>

namespace testsupport {

namespace {

constexpr std::uint32_t kHandshake = 0;
constexpr std::uint32_t kFrame = 1;

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(p[i]);
  return v;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; it will see that itself
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeDiscordServer::FakeDiscordServer(std::filesystem::path socket_path)
    : path_(std::move(socket_path)), reply_(ready_reply()) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.native().size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path_.c_str(), path_.native().size() + 1);
  ::unlink(path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    ::unlink(path_.c_str());
    return;
  }
  listen_fd_ = fd;
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  thread_ = std::thread([this] { run(); });
}

FakeDiscordServer::~FakeDiscordServer() {
  stop();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

std::string FakeDiscordServer::frame_bytes(std::uint32_t opcode, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (const std::uint32_t v : {opcode, length})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  out += payload;
  return out;
}

std::string FakeDiscordServer::ready_reply() {
  return frame_bytes(
      kFrame, R"({"cmd":"DISPATCH","data":{"v":1,"config":{"cdn_host":"cdn.example","api_endpoint":"//api.example",)"
              R"("environment":"production"},"user":{"id":"1","username":"tester","discriminator":"0"}},)"
              R"("evt":"READY","nonce":null})");
}

void FakeDiscordServer::set_handshake_reply(std::optional<std::string> bytes) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(bytes);
}

void FakeDiscordServer::set_handshake_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  handshake_delay_ = delay;
}

void FakeDiscordServer::set_hang_after_handshake(bool hang) {
  std::lock_guard lock(mutex_);
  hang_after_handshake_ = hang;
}

void FakeDiscordServer::set_frame_reply(std::optional<std::string> bytes) {
  std::lock_guard lock(mutex_);
  frame_reply_ = std::move(bytes);
}

std::vector<FakeDiscordServer::Frame> FakeDiscordServer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t FakeDiscordServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FakeDiscordServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool FakeDiscordServer::wait_for_frames(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return frames_.size() >= count; });
}

bool FakeDiscordServer::wait_for_state(std::size_t accepted, std::size_t open,
                                       std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return accepted_ == accepted && open_ == open; });
}

void FakeDiscordServer::wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
}

void FakeDiscordServer::close_connections() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++close_requests_;
  wake();
  changed_.wait(lock, [&] { return closes_done_ >= ticket || stopping_; });
}

void FakeDiscordServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
}

void FakeDiscordServer::on_readable(Client& client, bool& closed) {
  char buffer[4096];
  const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    closed = true;
    return;
  }
  client.pending.append(buffer, static_cast<std::size_t>(n));
  while (client.pending.size() >= 8) {
    const std::uint32_t length = get_u32(client.pending.data() + 4);
    if (client.pending.size() < 8 + static_cast<std::size_t>(length)) break;
    Frame frame;
    frame.connection = client.id;
    frame.opcode = get_u32(client.pending.data());
    frame.bytes = client.pending.substr(0, 8 + length);
    frame.payload = client.pending.substr(8, length);
    client.pending.erase(0, 8 + length);
    std::optional<std::string> reply;
    std::chrono::milliseconds delay{0};
    const bool handshake = frame.opcode == kHandshake;
    {
      std::lock_guard lock(mutex_);
      reply = handshake ? reply_ : frame_reply_;
      if (handshake) {
        delay = handshake_delay_;
        client.hung = hang_after_handshake_;
      }
      frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);  // a slow Discord, by design of the fake
    if (reply) send_all(client.fd, *reply);
    if (client.hung) return;
  }
}

void FakeDiscordServer::run() {
  std::list<Client> clients;
  std::size_t next_id = 1;
  std::uint64_t closes_seen = 0;
  for (;;) {
    std::uint64_t close_requests = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      close_requests = close_requests_;
    }
    if (close_requests > closes_seen) {
      for (auto& c : clients) ::close(c.fd);
      {
        std::lock_guard lock(mutex_);
        open_ -= clients.size();
        closes_done_ = close_requests;
      }
      clients.clear();
      closes_seen = close_requests;
      changed_.notify_all();
    }

    std::vector<pollfd> fds{{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.hung ? -1 : c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        clients.push_back(Client{fd, next_id++, {}});
        {
          std::lock_guard lock(mutex_);
          ++accepted_;
          ++open_;
        }
        changed_.notify_all();
      }
    }
    std::size_t i = 2;
    for (auto it = clients.begin(); it != clients.end(); ++i) {
      bool closed = false;
      // Clients accepted in this round have no pollfd yet.
      if (i < fds.size() && fds[i].revents) on_readable(*it, closed);
      if (closed) {
        ::close(it->fd);
        it = clients.erase(it);
        {
          std::lock_guard lock(mutex_);
          --open_;
        }
        changed_.notify_all();
      } else {
        ++it;
      }
    }
  }
  for (auto& c : clients) ::close(c.fd);
  std::lock_guard lock(mutex_);
  open_ = 0;
  changed_.notify_all();
}

}  // namespace testsupport
