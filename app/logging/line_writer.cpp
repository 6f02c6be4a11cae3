#include "app/logging/line_writer.hpp"

#include <chrono>
#include <system_error>

#include "base/panic.hpp"

namespace kovrin::app::logging {
namespace {

// After a batch the worker lingers for kIdleWait, during which a producer wakes it only once
// kWakeBatch lines wait; only a worker that found nothing after lingering is woken by the
// next line. So under load a record costs its caller no system call, and a line reaches the
// file within kIdleWait.
constexpr std::size_t kWakeBatch = 1024;
constexpr auto kIdleWait = std::chrono::milliseconds(20);
// How long an idle worker waits before it tries again to write what the target holds back.
constexpr auto kRetryWait = std::chrono::seconds(1);

}  // namespace

LineWriter::LineWriter(std::unique_ptr<LineTarget> target, std::size_t capacity)
    : target_(std::move(target)), capacity_(capacity) {
  pending_.reserve(1024);
}

std::expected<std::unique_ptr<LineWriter>, std::string> LineWriter::start(
    std::unique_ptr<LineTarget> target, std::size_t capacity) {
  std::unique_ptr<LineWriter> w(new LineWriter(std::move(target), capacity));
  try {
    w->worker_ = std::thread([p = w.get()] {
      // A panic of the worker is reported; the writer then counts as stopped.
      run_thread_body([p] { p->run(); });
      {
        std::lock_guard lock(p->mu_);
        p->finished_ = p->stop_ = true;
      }
      p->done_.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return w;
}

LineWriter::~LineWriter() { shutdown(); }

void LineWriter::shutdown() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  std::lock_guard once(join_mu_);
  if (worker_.joinable()) worker_.join();
  done_.notify_all();
}

bool LineWriter::push(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stop_ || pending_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    pending_.push_back(std::move(line));
    ++queued_;
    if (idle_ || (lingering_ && pending_.size() >= kWakeBatch)) {
      wake = true;
      idle_ = lingering_ = false;
    }
  }
  if (wake) wake_.notify_one();
  return true;
}

void LineWriter::drain() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  wake_.notify_one();
  done_.wait(lock, [&] { return handled_ >= target || finished_; });
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t LineWriter::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::uint64_t LineWriter::lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

void LineWriter::run() {
  std::vector<std::string> batch;
  batch.reserve(1024);
  bool holding = false;  // the target keeps bytes a failed write left behind
  for (;;) {
    {
      std::unique_lock lock(mu_);
      bool lingered = false;
      bool retry = false;
      while (pending_.empty() && !stop_ && !retry) {
        if (!lingered) {
          lingering_ = true;
          wake_.wait_for(lock, kIdleWait);
          lingering_ = false;
          lingered = true;
        } else {
          idle_ = true;
          if (holding)
            retry = wake_.wait_for(lock, kRetryWait) == std::cv_status::timeout;
          else
            wake_.wait(lock);
          idle_ = false;
        }
      }
      if (pending_.empty() && stop_) {
        finished_ = true;
        done_.notify_all();
        return;
      }
      batch.swap(pending_);  // empty on a retry
    }
    std::uint64_t ok = 0;
    for (const std::string& line : batch) {
      // A line that cannot be written is lost; the next one is tried.
      if (target_->write(line)) ++ok;
    }
    // A target that buffers keeps what the disk refused and tries again here, batch by batch;
    // its own tally then says what reached the file.
    (void)target_->flush();
    holding = target_->holding();
    const std::optional<LineTally> tally = target_->tally();
    const std::uint64_t n = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mu_);
      handled_ += n;
      if (tally) {
        written_ = tally->delivered;
        lost_ = tally->lost;
      } else {
        written_ += ok;
        lost_ += n - ok;
      }
    }
    done_.notify_all();
  }
}

}  // namespace kovrin::app::logging
