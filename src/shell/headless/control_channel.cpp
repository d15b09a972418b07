/*
 * Parses control lines and feeds them to a ControlTarget from a reader thread the channel owns.
 * The reader polls the input descriptor together with an eventfd that the destructor writes to,
 * splits what it reads into newline-ended lines, skips any longer than kMaxControlLineBytes, and
 * hands the rest to run_control_line, which maps the first word to one target call. After each
 * window of lines it posts a barrier to the main loop and waits for the one before, staying at
 * most two windows ahead. Replies and unknown verbs reach the trace through a weak pointer and are
 * dropped once the writer is gone.
 */
#include "shell/headless/control_channel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/console_text.hpp"
#include "util/diag.hpp"

namespace shell::headless {

namespace {

// A pending buffer whose capacity grew past 1 MiB is shrunk once fewer than 512 KiB remain in it.
constexpr std::size_t kKeptControlBuffer = 1u << 20;

std::string too_long_line() {
  return "headless error control line longer than " + std::to_string(kMaxControlLineBytes) + " bytes, skipped";
}

void trace_to(const std::weak_ptr<const TraceWriter>& trace, std::string_view line) {
  if (auto t = trace.lock()) t->write(line);
}

// Returns the next space-separated word and leaves `rest` just after it, its leading spaces kept;
// on only spaces it returns empty and empties `rest`. For "  a b": begin 2, word "a", rest " b".
std::string_view next_word(std::string_view& rest) {
  const auto begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const auto end = std::min(rest.find(' '), rest.size());
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

}  // namespace

void TraceWriter::write(std::string_view line) const {
  if (fd_ >= 0) util::write_line(fd_, line);
}

void run_control_line(std::string_view line, ControlTarget& target, const std::weak_ptr<const TraceWriter>& trace) {
  std::string_view rest = line;
  const std::string_view verb = next_word(rest);
  // A missing word yields the fallback, so "tray t1 click" gets button "left" and state "up".
  auto word_or = [&rest](std::string_view fallback) {
    std::string_view w = next_word(rest);
    return std::string(w.empty() ? fallback : w);
  };
  if (verb == "menu") {
    std::string tray = word_or(""), item = word_or("");
    target.menu_event(tray, item);
  } else if (verb == "tray") {
    std::string id = word_or(""), kind = word_or(""), button = word_or("left"), state = word_or("up");
    TrayIconEvent e;
    e.id = id;
    using K = TrayIconEvent::Kind;
    // Any kind word not listed, a missing one included, becomes a click; likewise an unknown
    // button is left and anything but "down" is up.
    e.kind = kind == "double"  ? K::DoubleClick
             : kind == "enter" ? K::Enter
             : kind == "move"  ? K::Move
             : kind == "leave" ? K::Leave
                               : K::Click;
    e.button = button == "right" ? MouseButton::Right : button == "middle" ? MouseButton::Middle : MouseButton::Left;
    e.state = state == "down" ? ButtonState::Down : ButtonState::Up;
    target.tray_icon_event(e);
  } else if (verb == "close") {
    target.request_close(word_or(""));
  } else if (verb == "invoke") {
    Invoke call;
    call.window_label = word_or("");
    call.name = word_or("");
    // Whatever follows the command name, possibly nothing, is the call's JSON text.
    call.set_json_text(rest);
    std::string name = call.name;
    // The reply callback holds only the weak trace pointer, so a reply arriving after the writer
    // is gone writes nothing.
    Resolver resolver(name, [trace, name](Reply r) {
      trace_to(trace, "headless reply " + name + (r.ok ? " ok " : " error ") + util::dump_json_for_console(r.value));
    });
    target.invoke(std::move(call), std::move(resolver));
  } else if (verb == "signal-exit") {
    target.signal_exit();
  } else if (!verb.empty()) {
    trace_to(trace, "headless unknown " + std::string(line));
  }
}

ControlChannel::ControlChannel(int in_fd, ControlTarget& target, MainLoop& loop, std::weak_ptr<const TraceWriter> trace)
    : in_fd_(in_fd),
      target_(target),
      loop_(loop),
      trace_(std::move(trace)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) {
    // Without a way to wake it the reader could not be ended; better no channel than a thread left behind.
    util::eprint_line(std::string("headless control channel not started: eventfd: ") + std::strerror(errno));
    return;
  }
  // Started last, once every member the reader uses is set.
  reader_ = std::jthread([this](std::stop_token stop) { read_lines(stop); });
}

ControlChannel::~ControlChannel() {
  // No reader was started, so there is nothing to wake or join.
  if (!reader_.joinable()) return;
  reader_.request_stop();
  // request_stop alone cannot end a blocking poll; writing the eventfd makes p[1] readable and the
  // reader returns. The write's result is ignored.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  reader_.join();
}

void ControlChannel::read_lines(std::stop_token stop) {
  std::string pending;    // the bytes of the line being read (and of whole lines not yet run)
  std::size_t seen = 0;   // bytes of `pending` known to hold no newline: each byte is looked at once
  bool skipping = false;  // inside a line that was too long, until its newline
  // Lines and bytes run since the last barrier, and the barrier before it, which must have been reached
  // before a window more is run.
  std::size_t window_lines = 0, window_bytes = 0;
  std::shared_ptr<MainLoop::Barrier> previous;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd p[2] = {{in_fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Waits without a timeout; only input, its end, an error or the wake descriptor ends it.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked first, so a stop wins even when input is waiting.
    if (p[1].revents != 0 || stop.stop_requested()) return;
    ssize_t n = ::read(in_fd_, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input or a read error ends the reader; a last line without a newline is never run.
    if (n <= 0) return;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    // `seen` skips bytes already scanned and `start` marks where the next line begins. For pending
    // "ab\ncd": line "ab" runs, then start = seen = 3 and "cd" waits for more bytes.
    for (std::size_t nl; (nl = pending.find('\n', seen)) != std::string::npos; start = seen = nl + 1) {
      if (stop.stop_requested()) return;
      const std::string_view line(pending.data() + start, nl - start);
      // The first newline after an over-long line ends that line, which is dropped unrun.
      if (skipping) skipping = false;
      else if (line.size() > kMaxControlLineBytes) trace_to(trace_, too_long_line());
      else run_control_line(line, target_, trace_);
      // Skipped lines count toward the window too.
      window_bytes += line.size();
      if (++window_lines >= kControlWindowLines || window_bytes >= kControlWindowBytes) {
        // Waits until the main loop has reached the barrier posted one window ago, so at most two
        // windows of posted work are ever outstanding.
        if (previous) loop_.wait_for(previous, stop);
        if (stop.stop_requested()) return;
        previous = loop_.post_barrier();
        window_lines = window_bytes = 0;
      }
    }
    // Only the unfinished line stays, and all its bytes are known to hold no newline.
    pending.erase(0, start);
    seen = pending.size();
    // An unfinished line already past the limit is dropped now instead of buffered; the error is
    // traced once per line, and `skipping` drops the rest up to its newline.
    if (pending.size() > kMaxControlLineBytes) {
      if (!skipping) trace_to(trace_, too_long_line());
      skipping = true;
      pending.clear();
      seen = 0;
    }
    if (pending.capacity() > kKeptControlBuffer && pending.size() < kKeptControlBuffer / 2)
      pending.shrink_to_fit();  // a long line's buffer is not kept for the rest of the run
  }
}

}  // namespace shell::headless
