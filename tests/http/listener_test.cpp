// The listener with a small application of its own: body limits, Expect:
// 100-continue, HEAD, streamed answers and the bounded graceful shutdown.

#include <gtest/gtest.h>

#include <thread>

#include "server/http/net/listener.h"
#include "tests/http/serve_process.h"
#include "tests/temp_dir.h"

namespace trov::test {
namespace {

using namespace std::chrono_literals;

class Ticks : public http::BodySource {
 public:
  explicit Ticks(bool obey_stop) : obey_stop_(obey_stop) {}
  std::optional<std::string> next(const http::StreamControl& c) override {
    std::this_thread::sleep_for(50ms);
    if ((obey_stop_ && c.stopping) || c.gone) return std::nullopt;
    return obey_stop_ ? std::string("data: tick\n\n") : std::string();
  }

 private:
  bool obey_stop_;
};

class TestApp : public http::Handler {
 public:
  std::optional<uint64_t> body_limit(std::string_view path) const override {
    if (path == "/small") return 1000;
    return 1 << 20;
  }
  http::Response handle(http::Request& r) override {
    if (r.path == "/events" || r.path == "/stuck") {
      http::Response resp;
      resp.headers.set("content-type", "text/event-stream");
      resp.stream = std::make_shared<Ticks>(r.path == "/events");
      return resp;
    }
    if (r.path == "/slow") std::this_thread::sleep_for(500ms);
    if (r.body_too_large) return http::text_response(413, "too large\n");
    return http::text_response(200, "len=" + std::to_string(r.body.size()) + " " + r.method + "\n");
  }
};

class Listening : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds drain = 30s) {
    http::ListenOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.stop_on_signals = false;
    o.drain_limit = drain;
    auto l = http::Listener::bind(app, o);
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    thread = std::thread([this] {
      listener->run();
      stopped_at = std::chrono::steady_clock::now();
    });
  }
  void TearDown() override {
    if (thread.joinable()) {
      listener->request_stop();
      thread.join();
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(listener->port()) + path; }

  TempDir dir;
  TestApp app;
  std::unique_ptr<http::Listener> listener;
  std::thread thread;
  std::chrono::steady_clock::time_point stopped_at;
};

TEST_F(Listening, BodiesOverTheRouteLimitReachTheHandlerFlaggedOnBothProtocols) {
  start();
  std::string small(1000, 'x'), big(1001, 'x');
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    EXPECT_EQ(body_of(curl({proto, "--data-binary", small, url("/small")}).out), "len=1000 POST\n") << proto;
    EXPECT_EQ(status_of(curl({proto, "--data-binary", big, url("/small")}).out), 413) << proto;
    // Chunked on HTTP/1.1 (no length known up front); on HTTP/2 a DATA stream without content-length.
    EXPECT_EQ(status_of(curl({proto, "-H", "Transfer-Encoding: chunked", "--data-binary", big, url("/small")}).out), 413)
        << proto;
  }
}

TEST_F(Listening, ExpectContinueIsAnsweredAndHeadHasNoBody) {
  start();
  std::filesystem::path f = dir.path() / "body";
  {
    std::ofstream out(f);
    out << std::string(4096, 'y');
  }
  auto r = curl({"--http1.1", "-H", "Expect: 100-continue", "--data-binary", "@" + f.string(), url("/echo")});
  EXPECT_NE(r.out.find("HTTP/1.1 100 Continue"), std::string::npos) << r.out;
  EXPECT_EQ(body_of(r.out), "len=4096 POST\n");

  auto head = curl({"-I", url("/echo")});
  EXPECT_EQ(header_of(head.out, "content-length"), "11");  // "len=0 HEAD\n"
  EXPECT_EQ(body_of(head.out), "");
  auto head2 = curl({"-I", "--http2-prior-knowledge", url("/echo")});
  EXPECT_EQ(header_of(head2.out, "content-length"), "11");
}

TEST_F(Listening, EventStreamsStayOpenUntilShutdownOnBothProtocols) {
  start();
  ProgramRun h2, h1;
  std::thread c2([&] { h2 = curl({"-N", "--http2-prior-knowledge", url("/events")}); });
  std::thread c1([&] { h1 = curl({"-N", "--http1.1", url("/events")}); });
  std::this_thread::sleep_for(600ms);
  auto asked = std::chrono::steady_clock::now();
  listener->request_stop();
  thread.join();
  c1.join();
  c2.join();
  EXPECT_LT(stopped_at - asked, 5s);
  for (ProgramRun* r : {&h1, &h2}) {
    EXPECT_EQ(r->status, 0) << r->out;  // the stream ended cleanly, not cut off
    EXPECT_NE(r->out.find("data: tick\n\n"), std::string::npos) << r->out;
    EXPECT_EQ(header_of(r->out, "content-type"), "text/event-stream");
  }
}

TEST_F(Listening, RequestsInFlightFinishDuringShutdown) {
  start();
  ProgramRun r;
  std::thread c([&] { r = curl({url("/slow")}); });
  std::this_thread::sleep_for(200ms);
  listener->request_stop();
  thread.join();
  c.join();
  EXPECT_EQ(status_of(r.out), 200);
  EXPECT_EQ(header_of(r.out, "connection"), "close");
  // The listener is closed: new connections are refused.
  EXPECT_NE(curl({url("/echo")}).status, 0);
}

TEST_F(Listening, DrainIsBoundedWhenAStreamIgnoresShutdown) {
  start(1s);
  ProgramRun r;
  std::thread c([&] { r = curl({"-N", "--http2-prior-knowledge", url("/stuck")}); });
  std::this_thread::sleep_for(300ms);
  auto asked = std::chrono::steady_clock::now();
  listener->request_stop();
  thread.join();
  c.join();
  EXPECT_GE(stopped_at - asked, 900ms);
  EXPECT_LT(stopped_at - asked, 4s);
}

}  // namespace
}  // namespace trov::test
