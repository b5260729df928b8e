#include "agent_cli/memory_ffi.h"

#include "base/file_io.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#ifdef __APPLE__
#include <dispatch/dispatch.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "hw.h"
#include "base/utf8_text.h"

namespace fennowl::memory_ffi {

std::string_view to_string(PressureLevel level) {
  switch (level) {
    case PressureLevel::Normal: return "Normal";
    case PressureLevel::Warn: return "Warn";
    case PressureLevel::Critical: return "Critical";
  }
  return "Normal";
}

PressureLevel level_from_dispatch_flags(unsigned long flags) {
  if (flags & 0x4UL) return PressureLevel::Critical;
  if (flags & 0x2UL) return PressureLevel::Warn;
  return PressureLevel::Normal;
}

// ---------------------------------------------------------------------------
// Channel

namespace detail {
// The levels wait in a queue of their own; the receiver's wake-up is a
// one-place Asio channel that a send fills when it is empty. The queue, not
// the wake-up, says what is there: a wait that is cancelled (the monitor
// waits for a level or its next tick, whichever comes first) loses nothing,
// and a wake-up lost meanwhile is made up by the look at the queue before
// the next wait. (A Boost 1.81 buffered channel refuses sends after a
// cancelled receive until the next receive starts, so the levels cannot
// travel in the channel itself.)
struct PressureQueue {
  explicit PressureQueue(rt::asio::any_io_executor ex) : wakeup(std::move(ex), 1) {}
  void wake() { (void)wakeup.try_send(boost::system::error_code{}); }

  std::mutex mu;
  std::deque<PressureLevel> items;
  bool closed = false;
  rt::asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup;
};
}  // namespace detail

bool PressureSender::send(PressureLevel level) const {
  if (!q_) return false;
  {
    std::lock_guard lk(q_->mu);
    if (q_->closed) return false;
    q_->items.push_back(level);
  }
  q_->wake();
  return true;
}

void PressureSender::close() const {
  if (!q_) return;
  {
    std::lock_guard lk(q_->mu);
    q_->closed = true;
  }
  q_->wake();
}

PressureReceiver::PressureReceiver(std::shared_ptr<detail::PressureQueue> q, std::shared_ptr<void> source)
    : q_(std::move(q)), source_(std::move(source)) {}
PressureReceiver::PressureReceiver(PressureReceiver&&) noexcept = default;
PressureReceiver& PressureReceiver::operator=(PressureReceiver&& other) noexcept {
  if (this != &other) {
    PressureReceiver old(std::move(*this));  // closed when it goes
    q_ = std::move(other.q_);
    source_ = std::move(other.source_);
  }
  return *this;
}

PressureReceiver::~PressureReceiver() {
  if (q_) {
    std::lock_guard lk(q_->mu);
    q_->closed = true;
  }
  source_.reset();  // stops the source before the queue goes
  q_.reset();
}

std::optional<PressureLevel> PressureReceiver::try_recv() {
  if (!q_) return std::nullopt;
  std::lock_guard lk(q_->mu);
  if (q_->items.empty()) return std::nullopt;
  auto level = q_->items.front();
  q_->items.pop_front();
  return level;
}

bool PressureReceiver::finished() const {
  if (!q_) return true;
  std::lock_guard lk(q_->mu);
  return q_->closed && q_->items.empty();
}

rt::Task<bool> PressureReceiver::ready() {
  if (!q_) co_return false;
  for (;;) {
    {
      std::lock_guard lk(q_->mu);
      if (!q_->items.empty()) co_return true;
      if (q_->closed) co_return false;
    }
    auto [ec] = co_await q_->wakeup.async_receive(rt::asio::as_tuple(rt::asio::use_awaitable));
    if (ec) {
      // The wake-up is never closed: the wait was cancelled. A cancelled
      // receive leaves the channel refusing sends until the next receive
      // starts, so a level sent after the next wait looked at the queue but
      // before its receive began would wake nobody: put the channel back to
      // taking a wake-up now (what was sent meanwhile is in the queue).
      q_->wakeup.reset();
      // Answer with what is there now.
      std::lock_guard lk(q_->mu);
      co_return !q_->items.empty();
    }
  }
}

rt::Task<std::optional<PressureLevel>> PressureReceiver::recv() {
  while (co_await ready()) {
    if (auto level = try_recv()) co_return level;
  }
  co_return std::nullopt;
}

std::pair<PressureSender, PressureReceiver> pressure_channel(rt::asio::any_io_executor ex) {
  auto q = std::make_shared<detail::PressureQueue>(std::move(ex));
  return {PressureSender(q), PressureReceiver(q, nullptr)};
}

// ---------------------------------------------------------------------------
// Pressure sources

namespace {

#ifndef __APPLE__
// Pressure-stall triggers on one pressure file, waited on by a thread of
// their own. A trigger fires (POLLPRI) at most once per window while the
// stall time within the window exceeds its threshold.
class PsiSource {
 public:
  struct Trigger {
    int fd;
    PressureLevel level;
  };

  PsiSource(std::vector<Trigger> triggers, PressureSender tx) : triggers_(std::move(triggers)) {
    if (pipe(stop_) != 0) {
      stop_[0] = stop_[1] = -1;
    } else {
      fcntl(stop_[0], F_SETFD, FD_CLOEXEC);
      fcntl(stop_[1], F_SETFD, FD_CLOEXEC);
    }
    thread_ = std::thread([this, tx = std::move(tx)] {
      watch(tx);
      tx.close();
    });
  }
  PsiSource(const PsiSource&) = delete;
  PsiSource& operator=(const PsiSource&) = delete;
  ~PsiSource() {
    if (stop_[1] >= 0) {
      const char c = 1;
      while (write(stop_[1], &c, 1) < 0 && errno == EINTR) {
      }
    }
    if (thread_.joinable()) thread_.join();
    for (auto& t : triggers_) close(t.fd);
    for (int fd : stop_)
      if (fd >= 0) close(fd);
  }

 private:
  void watch(const PressureSender& tx) {
    std::vector<Trigger> live = triggers_;
    while (!live.empty()) {
      std::vector<pollfd> fds;
      for (const auto& t : live) fds.push_back({t.fd, POLLPRI, 0});
      fds.push_back({stop_[0], POLLIN, 0});
      const int n = poll(fds.data(), static_cast<nfds_t>(fds.size()), stop_[0] >= 0 ? -1 : 1000);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      if (fds.back().revents != 0) return;  // asked to stop
      // The most severe level that fired in this round.
      std::optional<PressureLevel> fired;
      std::vector<Trigger> keep;
      for (std::size_t i = 0; i < live.size(); ++i) {
        const short ev = fds[i].revents;
        if (ev & (POLLERR | POLLNVAL | POLLHUP)) continue;  // the trigger is gone (its cgroup removed)
        keep.push_back(live[i]);
        if ((ev & POLLPRI) && (!fired || live[i].level > *fired)) fired = live[i].level;
      }
      live = std::move(keep);
      if (fired && !tx.send(*fired)) return;  // no one listens any more
    }
  }

  std::vector<Trigger> triggers_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

Result<int> open_trigger(const std::string& path, std::string_view trigger) {
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  std::string text(trigger);
  // The kernel wants the terminating NUL written too.
  if (write(fd, text.c_str(), text.size() + 1) < 0) {
    const int err = errno;
    close(fd);
    return Error(fmt::format("{}: trigger \"{}\": {}", path, trigger, std::strerror(err)));
  }
  return fd;
}

PressureReceiver start_psi(rt::asio::any_io_executor ex, const std::string& path, const Reporter& report) {
  auto q = std::make_shared<detail::PressureQueue>(std::move(ex));
  PressureSender tx(q);
  std::vector<PsiSource::Trigger> triggers;
  std::vector<std::string> failures;
  for (auto [trigger, level] : {std::pair{kPsiWarnTrigger, PressureLevel::Warn},
                                std::pair{kPsiCriticalTrigger, PressureLevel::Critical}}) {
    auto fd = open_trigger(path, trigger);
    if (fd) triggers.push_back({*fd, level});
    else failures.push_back(fd.error().message());
  }
  if (!failures.empty() && report) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    report(fmt::format("memory pressure notifications unavailable ({}); {}", joined,
                       triggers.empty() ? "monitoring by sampling only" : "using the triggers that opened"));
  }
  if (triggers.empty()) {
    tx.close();
    return PressureReceiver(q, nullptr);
  }
  auto source = std::make_shared<PsiSource>(std::move(triggers), tx);
  return PressureReceiver(q, std::move(source));
}
#endif

#ifdef __APPLE__
// The libdispatch memory-pressure source. Its context lives until the
// source's cancel handler has run, so a handler in flight never sees it freed.
struct DispatchContext {
  PressureSender tx;
  dispatch_source_t source = nullptr;
};

// Runs on the source's serial queue: maps the flags and queues the level
// without blocking.
void pressure_handler(void* ctx) {
  auto* c = static_cast<DispatchContext*>(ctx);
  c->tx.send(level_from_dispatch_flags(dispatch_source_get_data(c->source)));
}

class DispatchSource {
 public:
  DispatchSource(dispatch_queue_t queue, dispatch_source_t source) : queue_(queue), source_(source) {}
  DispatchSource(const DispatchSource&) = delete;
  DispatchSource& operator=(const DispatchSource&) = delete;
  ~DispatchSource() {
    dispatch_source_cancel(source_);
    dispatch_release(source_);
    dispatch_release(queue_);
  }

 private:
  dispatch_queue_t queue_;
  dispatch_source_t source_;
};

PressureReceiver start_dispatch(rt::asio::any_io_executor ex, const Reporter& report) {
  auto q = std::make_shared<detail::PressureQueue>(std::move(ex));
  PressureSender tx(q);
  dispatch_queue_t queue = dispatch_queue_create("app.fennowl.agent.memory-pressure", DISPATCH_QUEUE_SERIAL);
  dispatch_source_t source =
      queue ? dispatch_source_create(DISPATCH_SOURCE_TYPE_MEMORYPRESSURE, 0,
                                     DISPATCH_MEMORYPRESSURE_WARN | DISPATCH_MEMORYPRESSURE_CRITICAL, queue)
            : nullptr;
  if (!source) {
    if (queue) dispatch_release(queue);
    if (report) report("memory pressure notifications unavailable (no dispatch source); monitoring by sampling only");
    tx.close();
    return PressureReceiver(q, nullptr);
  }
  auto* ctx = new DispatchContext{tx, source};
  dispatch_set_context(source, ctx);
  dispatch_source_set_event_handler_f(source, pressure_handler);
  dispatch_source_set_cancel_handler_f(source, [](void* c) {
    auto* dc = static_cast<DispatchContext*>(c);
    dc->tx.close();
    delete dc;
  });
  dispatch_resume(source);
  return PressureReceiver(q, std::make_shared<DispatchSource>(queue, source));
}
#endif

// Unsigned 64-bit decimal with one optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

using file_io::for_each_line;

constexpr double kBytesPerMb = 1024.0 * 1024.0;

}  // namespace

PressureReceiver start_pressure_listener(rt::asio::any_io_executor ex, Reporter report) {
#ifdef __APPLE__
  return start_dispatch(std::move(ex), report);
#else
  return start_psi(std::move(ex), std::string(kPsiMemoryPath), report);
#endif
}

PressureReceiver start_pressure_listener_at(rt::asio::any_io_executor ex, const std::string& path, Reporter report) {
#ifdef __APPLE__
  (void)path;
  return start_dispatch(std::move(ex), report);
#else
  return start_psi(std::move(ex), path, report);
#endif
}

// ---------------------------------------------------------------------------
// Samples

std::optional<std::uint64_t> parse_vmstat_pswpout(std::string_view text) {
  std::optional<std::uint64_t> result;
  for_each_line(text, [&](std::string_view line) {
    line = utf8_text::trim(line);
    const auto space = line.find_first_of(" \t");
    if (space == std::string_view::npos || line.substr(0, space) != "pswpout") return true;
    result = parse_u64(utf8_text::trim(line.substr(space)));
    return false;
  });
  return result;
}

SwapUsage parse_meminfo_swap(std::string_view text) {
  const auto total = hw::parse_meminfo_bytes(text, "SwapTotal");
  const auto free = hw::parse_meminfo_bytes(text, "SwapFree");
  SwapUsage s;
  s.total_mb = total ? static_cast<double>(*total) / kBytesPerMb : 0.0;
  s.free_mb = free ? static_cast<double>(*free) / kBytesPerMb : 0.0;
  // No free row: nothing is known about the use either.
  s.used_mb = (total && free && *total > *free) ? static_cast<double>(*total - *free) / kBytesPerMb : 0.0;
  return s;
}

std::optional<std::uint64_t> parse_pageouts(std::string_view vm_stat_text) {
  std::optional<std::uint64_t> result;
  for_each_line(vm_stat_text, [&](std::string_view line) {
    line = utf8_text::trim(line);
    if (line.size() < 9 || !line.starts_with("Pageouts:")) return true;
    std::string_view value = utf8_text::trim(line.substr(9));
    while (value.ends_with('.')) value.remove_suffix(1);
    result = parse_u64(value);
    return false;  // this line decides, readable or not
  });
  return result;
}

double extract_mb(std::string_view text, std::string_view label) {
  const auto pos = text.find(label);
  if (pos == std::string_view::npos) return 0.0;
  std::string_view rest = utf8_text::trim(text.substr(pos + label.size()));
  while (rest.starts_with('=')) rest.remove_prefix(1);
  rest = utf8_text::trim(rest);
  std::size_t n = 0;
  while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
  const std::string_view number = rest.substr(0, n);
  if (number.empty()) return 0.0;
  double v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc{} || ptr != number.data() + number.size()) return 0.0;
  return v;
}

SwapUsage parse_swap_usage(std::string_view sysctl_text) {
  return SwapUsage{extract_mb(sysctl_text, "total"), extract_mb(sysctl_text, "used"), extract_mb(sysctl_text, "free")};
}

std::optional<PagingSample> read_paging_sample() {
  PagingSample s;
#ifdef __APPLE__
  auto vm_stat = hw::run_command("vm_stat", {});
  if (!vm_stat) return std::nullopt;
  s.pageouts = parse_pageouts(utf8_text::to_lossy(*vm_stat));
  auto sysctl = hw::run_command("sysctl", {"-n", "vm.swapusage"});
  const auto swap = parse_swap_usage(sysctl ? utf8_text::to_lossy(*sysctl) : std::string());
#else
  auto vmstat = hw::read_text_file("/proc/vmstat");
  if (!vmstat) return std::nullopt;
  s.pageouts = parse_vmstat_pswpout(*vmstat);
  auto meminfo = hw::read_text_file("/proc/meminfo");
  const auto swap = meminfo ? parse_meminfo_swap(*meminfo) : SwapUsage{};
#endif
  s.swap_used_mb = swap.used_mb;
  s.swap_total_mb = swap.total_mb;
  return s;
}

}  // namespace fennowl::memory_ffi
