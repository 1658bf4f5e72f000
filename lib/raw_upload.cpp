/*
 * Sends raw bodies through an HttpClient, either from memory or streamed from a file. For a file,
 * a second thread sends the request and pulls bytes through the body reader, while the calling
 * thread reports progress until the sender marks itself done. The sender uses the caller's locals
 * and descriptor, so it is joined before they go away.
 */
#include "lib/raw_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace trov::client {

Result<transport::Response> post_bytes_raw(HttpClient& c, std::string_view path, std::string_view content_type,
                                      BytesView bytes) {
  transport::Request r = c.request("POST", path);
  r.headers.push_back({"content-type", std::string(content_type)});
  r.body = bytes;
  return c.send_checked(r);
}

Result<transport::Response> put_bytes_raw(HttpClient& c, std::string_view path, BytesView bytes) {
  transport::Request r = c.request("PUT", path);
  r.headers.push_back({"content-type", "application/octet-stream"});
  r.body = bytes;
  return c.send_checked(r);
}

Result<transport::Response> upload_file_raw(HttpClient& c, std::string_view path, const std::filesystem::path& file,
                                       const UploadProgress& progress) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return std::unexpected(Error::io_errno(e));
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::atomic<uint64_t> sent{0};
  transport::Request r = c.request("POST", path);
  r.timeout = kUploadFileTimeout;
  r.headers.push_back({"content-type", "application/zstd"});
  r.headers.push_back({"content-length", std::to_string(size)});
  r.body_size = size;
  // Gives 0 at the end of the file and -1 on a read error; a read interrupted by a signal is tried
  // again.
  r.body_reader = [&](char* buf, size_t room) -> int64_t {
    for (;;) {
      ssize_t n = ::read(fd, buf, room);
      if (n >= 0) {
        sent.fetch_add(static_cast<uint64_t>(n));
        return n;
      }
      if (errno != EINTR) return -1;
    }
  };
  if (progress) progress(0, size);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<transport::Response>> result;
  std::exception_ptr failure;
  // An exception leaving a thread's function ends the process, so it is kept and rethrown on the
  // calling thread after the join.
  std::thread sender([&] {
    try {
      result = c.send_checked(r);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    while (!done) {
      // The callback runs unlocked so that a slow one does not hold up the sender. If the sender
      // finishes meanwhile, the wait's predicate sees `done` and returns at once.
      lock.unlock();
      // The file may grow after fstat: with size 100 and 130 bytes read, 100 is reported.
      if (progress) progress(std::min(sent.load(), size), size);
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
    }
  }
  sender.join();
  ::close(fd);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace trov::client
