/*
 * Accepts connections one at a time on a background thread, parses each into a SeenRequest, stores
 * a copy and sends back the Reply that the handler returns. The constructor binds, listens and
 * then starts the thread, and the destructor stops and joins it. The handler runs on that thread
 * while requests() is meant for the test's own, so the list between them is guarded by a mutex,
 * and state a handler shares with its test needs its own guard. A slow reply holds up the next
 * connection.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the client's tests: each
// connection carries one request, read whole (headers and a Content-Length
// body), recorded, and answered by the test's handler.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trov::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case, in order
  std::string body;
  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delay_ms = 0;  // wait before answering
  // With a body of 3 bytes and 10 declared here, the client sees the connection end 7 bytes short.
  // It has no effect when no_length is set.
  std::optional<uint64_t> declared_length;  // sent as Content-Length in place of the body's
  bool no_length = false;                   // no Content-Length: the body ends when the connection closes
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one, and getsockname below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve() needs the listening socket. The members declared after thread_
    // are already built when the constructor's body runs.
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpServer() {
    // Set before the shutdown, so that when accept fails the loop finds the flag and returns. The
    // join then waits for a connection still in progress, its delay included.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string data;
      char buf[65536];
      size_t head_end;
      // The headers may come in several reads. Whatever was read past the blank line is the start
      // of the body and is kept for it.
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      if (head_end == std::string::npos) {
        ::close(c);
        continue;
      }
      SeenRequest req;
      std::string head = data.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
      // "/a".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
      size_t length = 0;
      while (at < head.size()) {
        size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(at, e - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = lower(line.substr(0, colon));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          if (name == "content-length") length = std::stoull(value);
          req.headers.emplace_back(name, value);
        }
        at = e + 2;
      }
      req.body = data.substr(head_end + 4);
      while (req.body.size() < length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the handler runs, so a client holding an answer finds its request in the
        // list. The lock ends with this block, so a handler may itself call requests().
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Reply reply = handler_(req);
      if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (!reply.no_length)
        out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
      out += "Connection: close\r\n\r\n";
      out += reply.body;
      size_t off = 0;
      while (off < out.size()) {
        // Without MSG_NOSIGNAL a client that hangs up early would end the test process with
        // SIGPIPE. Here the send fails and the loop stops.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Waits for the client to close. Closing with unread input could reset the connection and
      // lose the end of the reply.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace trov::test
