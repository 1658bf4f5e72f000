#pragma once

// The pipe between a connection that reads a request body and the handler
// that consumes it on the blocking pool: bounded by the route's limit, with the
// consumed amount reported back (HTTP/2 flow control) and the fill level
// visible (HTTP/1.1 back-pressure).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "server/http/message.h"

namespace trov::http {

class BodyChannel : public RequestBody {
 public:
  explicit BodyChannel(uint64_t limit, std::function<void(size_t)> on_consumed = {})
      : limit_(limit), on_consumed_(std::move(on_consumed)) {}

  // The connection's side. push is false once the reader is done or the body
  // passed the limit: the rest need not be read.
  bool push(std::string piece) {
    std::lock_guard lock(mu_);
    if (piece.empty()) return !reader_done_ && !too_large_;
    if (reader_done_ || too_large_) return false;
    total_ += piece.size();
    if (total_ > limit_) {
      too_large_ = true;
      cv_.notify_all();
      return false;
    }
    buffered_ += piece.size();
    queue_.push_back(std::move(piece));
    cv_.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  void fail() {
    std::lock_guard lock(mu_);
    if (!finished_) failed_ = true;
    cv_.notify_all();
  }
  size_t buffered() const {
    std::lock_guard lock(mu_);
    return buffered_;
  }
  bool reader_done() const {
    std::lock_guard lock(mu_);
    return reader_done_;
  }
  bool complete() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

  // The handler's side.
  std::expected<std::string, BodyError> next() override {
    auto piece = take(std::nullopt);
    if (!piece) return std::unexpected(piece.error());
    return std::move(**piece);
  }
  std::expected<std::optional<std::string>, BodyError> next_within(std::chrono::milliseconds wait) override {
    return take(wait);
  }
  // The handler has answered: nothing more will be read.
  void close_reader() {
    std::lock_guard lock(mu_);
    reader_done_ = true;
  }
  // Drops what is still queued; the number of bytes dropped.
  size_t drain() {
    std::lock_guard lock(mu_);
    size_t n = buffered_;
    queue_.clear();
    buffered_ = 0;
    return n;
  }

 private:
  std::expected<std::optional<std::string>, BodyError> take(std::optional<std::chrono::milliseconds> wait) {
    std::string piece;
    {
      std::unique_lock lock(mu_);
      auto ready = [this] { return !queue_.empty() || finished_ || failed_ || too_large_; };
      if (!wait) cv_.wait(lock, ready);
      else if (!cv_.wait_for(lock, *wait, ready)) return std::optional<std::string>();
      if (too_large_) return std::unexpected(BodyError::too_large);
      if (queue_.empty()) {
        if (failed_) return std::unexpected(BodyError::gone);
        return std::optional<std::string>(std::string());
      }
      piece = std::move(queue_.front());
      queue_.pop_front();
      buffered_ -= piece.size();
    }
    if (on_consumed_) on_consumed_(piece.size());
    return std::optional<std::string>(std::move(piece));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  uint64_t limit_;
  uint64_t total_ = 0;
  size_t buffered_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool too_large_ = false;
  bool reader_done_ = false;
  std::function<void(size_t)> on_consumed_;
};

}  // namespace trov::http
