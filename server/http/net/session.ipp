#pragma once

// The HTTP/1.1 and HTTP/2 sessions, written once for any stream type; plain.cpp
// and tls.cpp each instantiate them for one stream.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <sys/socket.h>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "server/http/net/body_channel.h"
#include "server/http/net/impl.h"

namespace trov::http {

namespace beast = boost::beast;
using boost::system::error_code;
template <class T>
using awaitable = asio::awaitable<T>;

// Bodies up to this size are read whole before the handler runs; larger ones,
// and those of unknown length, stream to it while it runs.
inline constexpr uint64_t kHoldWhole = 64 * 1024;
// A streamed body waiting for its handler holds at most about this much.
inline constexpr size_t kStreamBuffer = 4u << 20;

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline tcp::socket& raw_socket(tcp::socket& s) { return s; }
template <class Stream>
tcp::socket& raw_socket(Stream& s) {
  return s.next_layer();
}

// Runs a copy of job on the blocking pool and resumes the awaiting coroutine
// on its own executor with the result. The work guard keeps the io_context
// running while the job is out. The job is taken by lvalue reference: g++ 12
// destroys a temporary made inside a co_await expression twice, so callers
// name the lambda first (a temporary does not bind here).
template <class F>
auto on_pool(asio::thread_pool& pool, F& job) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [&pool](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(ex);
        asio::post(pool, [h = std::move(handler), fn = std::move(fn), guard = std::move(guard)]() mutable {
          std::exception_ptr ep;
          R r{};
          try {
            r = fn();
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex2 = guard.get_executor();
          asio::post(ex2, [h = std::move(h), ep, r = std::move(r)]() mutable { std::move(h)(ep, std::move(r)); });
        });
      },
      asio::use_awaitable, job);
}

inline void split_target(Request& req) {
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  if (req.path.empty()) req.path = "/";
}

// The headers that framing owns; the listener writes its own.
inline bool framing_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive";
}

inline Response run_handler(Handler& app, Request& req) {
  try {
    return app.handle(req);
  } catch (const std::exception& e) {
    return text_response(500, fmt::format("internal error: worker panicked: {}\n", e.what()));
  }
}

// ---------------------------------------------------------------- HTTP/1.1

// Marks the request gone when its client hangs up while nothing is being read
// from the connection (a handler running, an answer streaming). Data from the
// client (a pipelined request) is left where it is.
// A wait that ends with nothing to read (the socket was reported readable
// for bytes since taken) is made again, so that a later hang-up is seen.
template <class Stream>
void wait_for_hangup(const Strand& strand, Stream& stream, std::shared_ptr<bool> watching,
                     std::shared_ptr<std::atomic<bool>> gone) {
  raw_socket(stream).async_wait(
      tcp::socket::wait_read, asio::bind_executor(strand, [strand, watching, gone, &stream](error_code e) {
        if (!*watching || e == asio::error::operation_aborted) return;
        char c;
        ssize_t n = e ? -1 : ::recv(raw_socket(stream).native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && (e || (errno != EAGAIN && errno != EWOULDBLOCK)))) *gone = true;
        else if (n < 0) wait_for_hangup(strand, stream, watching, gone);
      }));
}

template <class Stream>
std::shared_ptr<bool> watch_hangup(const std::shared_ptr<Conn>& conn, Stream& stream,
                                   std::shared_ptr<std::atomic<bool>> gone) {
  auto watching = std::make_shared<bool>(true);
  wait_for_hangup(conn->strand, stream, watching, std::move(gone));
  return watching;
}

template <class Stream>
void stop_watching(Stream& stream, const std::shared_ptr<bool>& watching) {
  if (!watching) return;
  *watching = false;
  error_code ignored;
  raw_socket(stream).cancel(ignored);
}

// The handler of a request whose body streams, and its answer when it has one.
// The session owns it and waits for the answer before it moves on.
struct StreamedRun {
  StreamedRun(const Strand& strand, Request& r, std::shared_ptr<BodyChannel> c)
      : wake(strand, asio::steady_timer::time_point::max()), req(r), chan(std::move(c)) {}
  asio::steady_timer wake;
  Request& req;
  std::shared_ptr<BodyChannel> chan;
  std::optional<Response> result;
  bool reading = false;
  std::function<void()> cancel_read;
};

// Coroutine parameters here are plain pointers: g++ 12 can destroy a
// by-value parameter of a coroutine twice.
inline awaitable<void> run_streamed(Listener::Impl* server, StreamedRun* done) {
  Handler& app = server->app;
  auto job = [&app, done] {
    Response out = run_handler(app, done->req);
    done->chan->close_reader();
    return out;
  };
  Response r = co_await on_pool(server->pool, job);
  done->result = std::move(r);
  // A handler that answered before the end of the body stops the reading.
  if (done->reading && done->cancel_read) done->cancel_read();
  done->wake.cancel();
}

template <class Stream>
awaitable<void> serve_h1(std::shared_ptr<Conn> conn, Stream& stream, std::string preread) {
  Listener::Impl& server = conn->server;
  beast::flat_buffer buf;
  {
    auto mb = buf.prepare(preread.size());
    std::memcpy(mb.data(), preread.data(), preread.size());
    buf.commit(preread.size());
  }
  bool idle = true;
  bool unread = false;  // the last request's body was not read to its end
  auto close_socket = [&stream] {
    error_code ec;
    raw_socket(stream).shutdown(tcp::socket::shutdown_both, ec);
    raw_socket(stream).close(ec);
  };
  conn->shutdown = [&idle, close_socket] {
    if (idle) close_socket();
  };
  conn->force_close = close_socket;
  struct Reset {
    Conn& c;
    ~Reset() {
      c.shutdown = nullptr;
      c.force_close = nullptr;
    }
  } reset{*conn};

  for (;;) {
    if (server.stopping) break;
    beast::http::request_parser<beast::http::empty_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(boost::none);
    error_code ec;
    co_await beast::http::async_read_header(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    idle = false;
    Request req;
    {
      auto& head = p.get();
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      split_target(req);
      for (const auto& f : head) req.headers.add(f.name_string(), f.value());
      req.version = head.version() == 10 ? 10 : 11;
    }
    req.peer = conn->peer;
    req.https = conn->https;
    bool keep = p.get().keep_alive();
    uint64_t limit = server.app.body_limit(req.path).value_or(std::numeric_limits<uint64_t>::max());
    bool streamed = false;
    if (!p.is_done()) {
      auto length = p.content_length();
      if (length && *length > limit) {
        req.body_too_large = true;  // not read; the connection closes after the answer
        keep = false;
        unread = true;
      } else {
        if (const std::string* expect = req.headers.get("expect"); expect && beast::iequals(*expect, "100-continue")) {
          static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(cont.data(), cont.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        if (length && *length <= kHoldWhole) {
          beast::http::request_parser<beast::http::string_body> whole(std::move(p));
          co_await beast::http::async_read(stream, buf, whole, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          req.body = std::move(whole.get().body());
        } else {
          streamed = true;
        }
      }
    }
    Handler& app = server.app;
    Response resp;
    if (!streamed) {
      auto watching = watch_hangup(conn, stream, req.gone);
      auto job = [&app, &req] { return run_handler(app, req); };
      resp = co_await on_pool(server.pool, job);
      stop_watching(stream, watching);
    } else {
      // The handler runs while the body arrives; the body is read until it
      // ends, passes the limit or the handler has answered.
      auto chan = std::make_shared<BodyChannel>(limit);
      req.body_stream = chan;
      auto done = std::make_unique<StreamedRun>(conn->strand, req, chan);
      asio::co_spawn(conn->strand, run_streamed(&server, done.get()), asio::detached);
      beast::http::request_parser<beast::http::buffer_body> bp(std::move(p));
      std::vector<char> piece(64 * 1024);
      asio::steady_timer pause(conn->strand);
      bool lost = false;
      while (!bp.is_done() && !done->result) {
        bp.get().body().data = piece.data();
        bp.get().body().size = piece.size();
        done->reading = true;
        done->cancel_read = [&stream] {
          error_code ignored;
          raw_socket(stream).cancel(ignored);
        };
        co_await beast::http::async_read(stream, buf, bp, asio::redirect_error(asio::use_awaitable, ec));
        done->reading = false;
        done->cancel_read = nullptr;
        if (ec == beast::http::error::need_buffer) ec = {};
        if (ec) {
          if (!done->result) lost = true;
          break;
        }
        size_t n = piece.size() - bp.get().body().size;
        if (!chan->push(std::string(piece.data(), n))) break;
        while (chan->buffered() > kStreamBuffer && !chan->reader_done() && !done->result) {
          pause.expires_after(std::chrono::milliseconds(2));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      if (bp.is_done())
        chan->finish();
      else {
        chan->fail();
        keep = false;  // the rest of the body was not read
        unread = true;
      }
      while (!done->result) {
        error_code ignored;
        co_await done->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      resp = std::move(*done->result);
      if (lost) break;
    }
    bool head_only = req.method == "HEAD";
    if (server.stopping) keep = false;
    bool chunked = resp.stream && req.version == 11 && !resp.stream_length;
    if (resp.stream && !chunked && !resp.stream_length) keep = false;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, reason_phrase(resp.status));
    for (const auto& h : resp.headers.items()) {
      if (framing_header(h.name)) continue;
      out += h.name;
      out += ": ";
      out += h.value;
      out += "\r\n";
    }
    if (!resp.stream)
      out += fmt::format("content-length: {}\r\n", resp.body.size());
    else if (resp.stream_length)
      out += fmt::format("content-length: {}\r\n", *resp.stream_length);
    else if (chunked)
      out += "transfer-encoding: chunked\r\n";
    if (!keep) out += "connection: close\r\n";
    out += "\r\n";
    if (!resp.stream) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(resp.body.data(), head_only ? 0 : resp.body.size())};
      co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else {
      co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      bool failed = false;
      // While the body streams, a client that hangs up marks the request gone,
      // so the source can stop even when it has nothing to send.
      auto watching = head_only ? nullptr : watch_hangup(conn, stream, req.gone);
      uint64_t sent = 0;
      while (!head_only) {
        if (*req.gone) break;
        auto src = resp.stream;
        auto gone = req.gone;
        const std::atomic<bool>& stopping = server.stopping;
        auto pull = [src, gone, &stopping] {
          StreamControl control{stopping, *gone};
          return src->next(control);
        };
        std::optional<std::string> chunk = co_await on_pool(server.pool, pull);
        if (!chunk) break;
        if (chunk->empty()) {
          if (auto pause = src->idle_pause(); pause.count() > 0) {
            asio::steady_timer wait(conn->strand);
            wait.expires_after(pause);
            error_code ignored;
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          }
          continue;
        }
        sent += chunk->size();
        std::string frame = chunked ? fmt::format("{:x}\r\n", chunk->size()) : std::string();
        std::array<asio::const_buffer, 3> bufs{asio::buffer(frame), asio::buffer(*chunk),
                                               asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
        co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          *req.gone = true;
          failed = true;
          break;
        }
      }
      stop_watching(stream, watching);
      if (failed || *req.gone) break;
      // A body cut short of its announced length ends the connection.
      if (!head_only && resp.stream_length && sent != *resp.stream_length) break;
      if (chunked) {
        static constexpr std::string_view last = "0\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(last.data(), last.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    idle = true;
    if (!keep) break;
  }
  if (unread) {
    // The client may still be sending the body: stop sending, then take in
    // what arrives for a moment, so that closing does not reset the connection
    // before the client has read the answer.
    error_code ec;
    raw_socket(stream).shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer limit(conn->strand);
    limit.expires_after(std::chrono::seconds(2));
    limit.async_wait([&stream](error_code e) {
      if (!e) {
        error_code ignored;
        raw_socket(stream).cancel(ignored);
      }
    });
    std::array<char, 16384> junk;
    for (size_t total = 0; total < (64u << 20);) {
      size_t n = co_await raw_socket(stream).async_read_some(asio::buffer(junk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
    limit.cancel();
  }
  close_socket();
}

// ---------------------------------------------------------------- HTTP/2

struct H2Stream {
  int32_t id = 0;
  Request req;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  std::shared_ptr<BodyChannel> chan;  // a body that streams to the running handler
  bool started = false;
  bool closed = false;
  // The response body waiting to go out.
  std::string out;
  size_t off = 0;
  bool eof = false;
  bool deferred = false;
  bool broken = false;  // the body's source gave up part way
};

template <class Stream>
struct H2Session : std::enable_shared_from_this<H2Session<Stream>> {
  H2Session(std::shared_ptr<Conn> c, Stream s) : conn(std::move(c)), stream(std::move(s)) {}
  ~H2Session() {
    if (session) nghttp2_session_del(session);
  }

  std::shared_ptr<Conn> conn;
  Stream stream;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  // Streams whose handler or body is still running; run_stream releases them.
  std::map<H2Stream*, std::shared_ptr<H2Stream>> running;
  std::vector<uint8_t> outbuf;
  bool writing = false;
  bool closed = false;

  bool init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::on_stream_close);
    // Window updates follow what handlers have consumed, so a slow reader
    // holds back its sender instead of filling memory.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    return true;
  }

  static H2Session& self(void* ud) { return *static_cast<H2Session*>(ud); }

  std::shared_ptr<H2Stream> find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(ud);
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->req.peer = s.conn->peer;
    st->req.https = s.conn->https;
    st->req.version = 20;
    s.streams[st->id] = st;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto st = self(ud).find(frame->hd.stream_id);
    if (!st || st->started) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st->req.method = v;
    else if (n == ":path")
      st->req.target = v;
    else if (n == ":authority") {
      if (!st->req.headers.has("host")) st->req.headers.add("host", v);
    } else if (!n.starts_with(":"))
      st->req.headers.add(n, v);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& s = self(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (frame->hd.type == NGHTTP2_DATA && frame->data.padlen > 0)
      nghttp2_session_consume(s.session, frame->hd.stream_id, frame->data.padlen);
    auto st = s.find(frame->hd.stream_id);
    if (!st) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (st->chan) {
      if (end) st->chan->finish();
      return 0;
    }
    if (st->started) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      split_target(st->req);
      st->limit = s.conn->server.app.body_limit(st->req.path).value_or(std::numeric_limits<uint64_t>::max());
      const std::string* length = st->req.headers.get("content-length");
      std::optional<uint64_t> declared;
      if (length && !length->empty() && length->size() < 20 && std::all_of(length->begin(), length->end(), ::isdigit))
        declared = std::stoull(*length);
      if (declared && *declared > st->limit) st->req.body_too_large = true;
      if (!end && !st->req.body_too_large && (!declared || *declared > kHoldWhole)) {
        std::weak_ptr<H2Session> weak = s.shared_from_this();
        Strand strand = s.conn->strand;
        int32_t id = st->id;
        st->chan = std::make_shared<BodyChannel>(st->limit, [weak, strand, id](size_t n) {
          asio::post(strand, [weak, id, n] {
            auto self = weak.lock();
            if (!self || self->closed) return;
            nghttp2_session_consume(self->session, id, n);
            self->flush();
          });
        });
        st->req.body_stream = st->chan;
        s.start(st);
        return 0;
      }
    }
    if (end) s.start(st);
    return 0;
  }

  void start(const std::shared_ptr<H2Stream>& st) {
    st->started = true;
    running[st.get()] = st;
    asio::co_spawn(conn->strand, run_stream(st.get()), asio::detached);
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto st = self(ud).find(id);
    if (st && st->chan) {
      // Consumed when the handler reads it; what it will not read is consumed now.
      if (!st->chan->push(std::string(reinterpret_cast<const char*>(data), len))) nghttp2_session_consume(session, id, len);
      return 0;
    }
    nghttp2_session_consume(session, id, len);
    if (!st || st->req.body_too_large) return 0;
    if (st->req.body.size() + len > st->limit) {
      st->req.body_too_large = true;
      std::string().swap(st->req.body);
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto& s = self(ud);
    if (auto st = s.find(id)) {
      st->closed = true;
      *st->req.gone = true;
      if (st->chan) st->chan->fail();
      s.streams.erase(id);
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    size_t n = std::min(length, st->out.size() - st->off);
    std::memcpy(buf, st->out.data() + st->off, n);
    st->off += n;
    if (st->off == st->out.size()) {
      st->out.clear();
      st->off = 0;
      if (st->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    // Only once what was sent is out: the headers always go before the reset.
    if (n == 0 && st->broken) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (n == 0 && !st->eof) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    raw_socket(stream).shutdown(tcp::socket::shutdown_both, ec);
    raw_socket(stream).close(ec);
    for (auto& [id, st] : streams) *st->req.gone = true;
    conn->shutdown = nullptr;
    conn->force_close = nullptr;
  }

  // Sends what nghttp2 has queued; ends the connection when neither side has more to say.
  void flush() {
    if (writing || closed) return;
    outbuf.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        close();
        return;
      }
      if (n == 0) break;
      outbuf.insert(outbuf.end(), data, data + n);
      if (outbuf.size() >= 256 * 1024) break;
    }
    if (outbuf.empty()) {
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) close();
      return;
    }
    writing = true;
    asio::async_write(stream, asio::buffer(outbuf),
                      asio::bind_executor(conn->strand, [self = this->shared_from_this()](error_code ec, size_t) {
                        self->writing = false;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->flush();
                      }));
  }

  void submit(const std::shared_ptr<H2Stream>& st, const Response& resp, size_t body_size, bool with_body) {
    std::string status = std::to_string(resp.status);
    std::vector<nghttp2_nv> nva;
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    nva.push_back(nv(":status", status));
    std::string length;
    for (const auto& h : resp.headers.items())
      if (!framing_header(h.name)) nva.push_back(nv(h.name, h.value));
    if (!resp.stream) {
      length = std::to_string(body_size);
      nva.push_back(nv("content-length", length));
    } else if (resp.stream_length) {
      length = std::to_string(*resp.stream_length);
      nva.push_back(nv("content-length", length));
    }
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = &H2Session::read_body;
    nghttp2_submit_response(session, st->id, nva.data(), nva.size(), with_body ? &prd : nullptr);
  }

  // A plain pointer parameter (see run_streamed); `running` keeps the stream.
  awaitable<void> run_stream(H2Stream* raw) {
    auto keep = this->shared_from_this();
    std::shared_ptr<H2Stream> st = running[raw];
    struct Release {
      H2Session& s;
      H2Stream* raw;
      ~Release() { s.running.erase(raw); }
    } release{*this, raw};
    Listener::Impl& server = conn->server;
    Handler& app = server.app;
    Request* req = &st->req;
    auto chan = st->chan;
    auto job = [&app, req, chan] {
      Response out = run_handler(app, *req);
      if (chan) chan->close_reader();
      return out;
    };
    Response resp = co_await on_pool(server.pool, job);
    if (chan && !closed) {
      // What the handler left unread still counts against the connection's window.
      if (size_t left = chan->drain()) nghttp2_session_consume(session, st->id, left);
    }
    if (st->closed || closed) co_return;
    bool with_body = st->req.method != "HEAD";
    size_t body_size = resp.body.size();
    if (!resp.stream) {
      st->out = std::move(resp.body);
      st->eof = true;
    }
    submit(st, resp, body_size, with_body);
    flush();
    if (!resp.stream || !with_body) co_return;
    auto src = resp.stream;
    auto gone = st->req.gone;
    const std::atomic<bool>& stopping = server.stopping;
    asio::steady_timer wait(conn->strand);
    for (;;) {
      auto pull = [src, gone, &stopping] {
        StreamControl control{stopping, *gone};
        return src->next(control);
      };
      std::optional<std::string> chunk = co_await on_pool(server.pool, pull);
      if (st->closed || closed) co_return;
      if (!chunk && *gone) {
        // The source gave up part way (it marks the request gone): the
        // stream is reset once what it sent is out, so the client sees a
        // broken answer rather than a short one.
        st->broken = true;
        if (st->deferred) {
          st->deferred = false;
          nghttp2_session_resume_data(session, st->id);
        }
        flush();
        co_return;
      }
      if (chunk)
        st->out += *chunk;
      else
        st->eof = true;
      if (st->deferred && (st->eof || !st->out.empty())) {
        st->deferred = false;
        nghttp2_session_resume_data(session, st->id);
      }
      flush();
      if (st->eof) co_return;
      if (chunk->empty()) {
        if (auto pause = src->idle_pause(); pause.count() > 0) {
          wait.expires_after(pause);
          error_code ignored;
          co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          if (st->closed || closed) co_return;
        }
      }
      // Let the peer take what is queued before pulling more.
      while (st->out.size() > (1u << 20) && !st->closed && !closed) {
        wait.expires_after(std::chrono::milliseconds(5));
        error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  awaitable<void> read_loop(std::string preread) {
    auto keep = this->shared_from_this();
    conn->shutdown = [this] {
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      flush();
    };
    conn->force_close = [this] { close(); };
    if (!feed(preread.data(), preread.size())) co_return;
    if (conn->server.stopping) {
      auto goaway = conn->shutdown;  // it may clear its own slot
      goaway();
    }
    std::array<char, 16384> buf;
    while (!closed) {
      error_code ec;
      size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!feed(buf.data(), n)) break;
    }
    close();
  }

  bool feed(const char* data, size_t n) {
    flush();
    if (n > 0) {
      ssize_t rv = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(data), n);
      if (rv < 0) {
        close();
        return false;
      }
    }
    flush();
    return !closed;
  }
};

// Reads the first bytes and speaks HTTP/2 when they are its preface (or ALPN chose it).
template <class Stream>
awaitable<void> serve_stream(std::shared_ptr<Conn> conn, Stream stream, bool alpn_h2) {
  std::string pre;
  if (!alpn_h2) {
    std::array<char, 4096> buf;
    while (pre.size() < kH2Preface.size() &&
           kH2Preface.substr(0, pre.size()) == std::string_view(pre)) {
      error_code ec;
      size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        conn->server.finished(conn);
        co_return;
      }
      pre.append(buf.data(), n);
    }
  }
  bool h2 = alpn_h2 || std::string_view(pre).starts_with(kH2Preface);
  if (h2) {
    auto s = std::make_shared<H2Session<Stream>>(conn, std::move(stream));
    if (s->init()) {
      // Named first: no temporary inside the co_await (see on_pool).
      auto loop = s->read_loop(std::move(pre));
      co_await std::move(loop);
    }
    s->close();
  } else {
    auto h1 = serve_h1(conn, stream, std::move(pre));
    co_await std::move(h1);
  }
  conn->server.finished(conn);
}

}  // namespace trov::http
