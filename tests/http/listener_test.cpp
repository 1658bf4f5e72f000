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

// An endless stream source that takes 50 ms per pull. With obey_stop it yields one event per pull
// and ends on shutdown; without it, it yields only empty strings and ignores shutdown, so nothing
// but the gone flag ends it.
class Ticks : public http::BodySource {
 public:
  explicit Ticks(bool obey_stop) : obey_stop_(obey_stop) {}
  std::optional<std::string> next(const http::StreamControl& c) override {
    std::this_thread::sleep_for(50ms);
    // Returning nullopt ends the stream, while an empty string means there is nothing to send yet
    // and the source wants to be asked again.
    if ((obey_stop_ && c.stopping) || c.gone) return std::nullopt;
    return obey_stop_ ? std::string("data: tick\n\n") : std::string();
  }

 private:
  bool obey_stop_;
};

// Sends nothing until its client hangs up. The server may learn of the hang-up
// between two pulls and let the source go without asking it again, so what
// counts is that the source is released.
class Quiet : public http::BodySource {
 public:
  explicit Quiet(std::atomic<int>& saw_gone) : saw_gone_(saw_gone) {}
  ~Quiet() override { saw_gone_ += 1; }
  std::optional<std::string> next(const http::StreamControl& c) override {
    std::this_thread::sleep_for(20ms);
    if (c.gone || c.stopping) return std::nullopt;
    return std::string();
  }

 private:
  // Refers to TestApp::saw_gone, so the application has to outlive the sources it hands out.
  std::atomic<int>& saw_gone_;
};

// Sends one piece, then fails: it marks its request gone and ends.
class Broken : public http::BodySource {
 public:
  explicit Broken(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  std::optional<std::string> next(const http::StreamControl&) override {
    if (sent_) {
      *gone_ = true;
      // Ticks and Quiet end with the same nullopt; the gone flag set just before is what tells
      // this failure from a normal end.
      return std::nullopt;
    }
    sent_ = true;
    // This piece goes out before the failure, so the client already has its 200 when the stream
    // breaks and only the transfer itself can show the error.
    return std::string(100000, 'p');
  }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
  bool sent_ = false;
};

// Picks a behaviour by path. Streaming paths return at once with a source that is pulled later;
// /slow and /wait only delay and then fall through to the body read at the end. The counters are
// atomic because handlers and sources change them while the test thread reads them.
class TestApp : public http::Handler {
 public:
  std::optional<uint64_t> body_limit(std::string_view path) const override {
    // The /small limit is exactly 1000 bytes. Other paths get 8 MiB, 8388608 bytes, so a 3 MiB
    // body fits and a 9 MiB one does not.
    if (path == "/small") return 1000;
    return 8 << 20;
  }
  http::Response handle(http::Request& r) override {
    if (r.path == "/quiet") {
      quiet_started += 1;
      http::Response resp;
      resp.stream = std::make_shared<Quiet>(saw_gone);
      return resp;
    }
    if (r.path == "/broken") {
      http::Response resp;
      // The source shares the request's own flag, so it can still mark the request as gone after
      // handle() has returned.
      resp.stream = std::make_shared<Broken>(r.gone);
      return resp;
    }
    if (r.path == "/events" || r.path == "/stuck") {
      http::Response resp;
      resp.headers.set("content-type", "text/event-stream");
      // /events ends at shutdown, while /stuck holds on until its client is gone.
      resp.stream = std::make_shared<Ticks>(r.path == "/events");
      return resp;
    }
    if (r.path == "/slow") std::this_thread::sleep_for(500ms);
    if (r.path == "/wait") {  // a long database operation that stops when its client leaves
      wait_started += 1;
      // Polls for about two seconds at most, 200 rounds of 10 ms, so a missed hang-up fails the
      // test instead of blocking it.
      for (int i = 0; i < 200 && !*r.gone; ++i) std::this_thread::sleep_for(10ms);
      if (*r.gone) saw_gone += 1;
    }
    // Refused before the body is read, as a decoder does for the wrong content type.
    if (r.path == "/refuse") return http::text_response(415, "no\n");
    // The dereference relies on body_limit() above giving a number for all paths.
    auto body = r.read_body(*body_limit(r.path));
    if (!body) return http::text_response(body.error() == http::BodyError::too_large ? 413 : 400, "bad body\n");
    // The answer reports what the handler saw: the byte count, the method, and whether the body
    // came as a stream.
    return http::text_response(200, "len=" + std::to_string(body->size()) + " " + r.method + " " +
                                        (r.body_stream ? "streamed" : "held") + "\n");
  }
  // Raised both by the Quiet destructor and by /wait, so the tests compare it with a value taken
  // beforehand.
  std::atomic<int> saw_gone{0};
  std::atomic<int> quiet_started{0};
  std::atomic<int> wait_started{0};
};

class Listening : public ::testing::Test {
 protected:
  // Binds to a port chosen by the system, which url() then asks the listener for, and runs the
  // listener on its own thread. A TLS test has to name the drain limit too, as tls comes after it.
  void start(std::chrono::milliseconds drain = 30s, std::optional<http::TlsFiles> tls = std::nullopt) {
    http::ListenOptions o;
    o.tls = tls;
    o.host = "127.0.0.1";
    o.port = 0;
    o.stop_on_signals = false;
    o.drain_limit = drain;
    auto l = http::Listener::bind(app, o);
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    thread = std::thread([this] {
      listener->run();
      // Written on the listener thread, so it may be read only after thread.join().
      stopped_at = std::chrono::steady_clock::now();
    });
  }
  void TearDown() override {
    // A test that shut the listener down itself has already joined the thread. After an assertion
    // that failed part way the thread is still running and must be joined here, since destroying a
    // joinable std::thread ends the process.
    if (thread.joinable()) {
      listener->request_stop();
      thread.join();
    }
  }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(listener->port()) + path;
  }

  // Members are destroyed in reverse order, so the listener goes before the application it calls
  // into, and the directory goes last.
  TempDir dir;
  TestApp app;
  std::unique_ptr<http::Listener> listener;
  std::thread thread;
  std::chrono::steady_clock::time_point stopped_at;
};

TEST_F(Listening, BodiesOverTheRouteLimitReachTheHandlerFlaggedOnBothProtocols) {
  start();
  // One body is exactly at the /small limit and the other a single byte over it.
  std::string small(1000, 'x'), big(1001, 'x');
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    EXPECT_EQ(body_of(curl({proto, "--data-binary", small, url("/small")}).out), "len=1000 POST held\n") << proto;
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
    // The inner block closes the file, so all 4096 bytes are written before curl opens it.
    std::ofstream out(f);
    out << std::string(4096, 'y');
  }
  auto r = curl({"--http1.1", "-H", "Expect: 100-continue", "--data-binary", "@" + f.string(), url("/echo")});
  EXPECT_NE(r.out.find("HTTP/1.1 100 Continue"), std::string::npos) << r.out;
  EXPECT_EQ(body_of(r.out), "len=4096 POST held\n");

  // HEAD must announce the length its answer's body would have and send none of it.
  auto head = curl({"-I", url("/echo")});
  EXPECT_EQ(header_of(head.out, "content-length"), "16");  // "len=0 HEAD held\n"
  EXPECT_EQ(body_of(head.out), "");
  auto head2 = curl({"-I", "--http2-prior-knowledge", url("/echo")});
  EXPECT_EQ(header_of(head2.out, "content-length"), "16");
}

TEST_F(Listening, LargeBodiesStreamToTheHandlerOnBothProtocols) {
  start();
  std::filesystem::path big = dir.path() / "big", huge = dir.path() / "huge";
  {
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // curl reads them. 3 << 20 is 3145728 bytes, under the 8 MiB limit, and 9 << 20 is 9437184,
    // over it.
    std::ofstream(big) << std::string(3 << 20, 'z');
    std::ofstream(huge) << std::string(9 << 20, 'z');
  }
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    auto r = curl({proto, "--data-binary", "@" + big.string(), url("/echo")});
    EXPECT_EQ(body_of(r.out), "len=3145728 POST streamed\n") << proto;
    auto chunked = curl({proto, "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big.string(), url("/echo")});
    EXPECT_EQ(body_of(chunked.out), "len=3145728 POST streamed\n") << proto;
    // Past the limit while streaming (no length given up front): 413 from the reader.
    auto over = curl({proto, "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + huge.string(), url("/echo")});
    EXPECT_EQ(status_of(over.out), 413) << proto;
    // A handler that answers without reading gets its answer to the client.
    auto refused = curl({proto, "--data-binary", "@" + big.string(), url("/refuse")});
    EXPECT_EQ(status_of(refused.out), 415) << proto;
  }
  // The server still serves afterwards.
  EXPECT_EQ(status_of(curl({"--http2-prior-knowledge", url("/echo")}).out), 200);
}

TEST_F(Listening, StreamedBodiesAndEarlyAnswersOverTls) {
  std::filesystem::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem", big = dir.path() / "big";
  ASSERT_EQ(run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=localhost",
                         "-addext", "subjectAltName=IP:127.0.0.1"})
                .status,
            0);
  std::ofstream(big) << std::string(2 << 20, 'q');
  start(30s, http::TlsFiles{cert, key});
  // Over TLS, --http2 lets curl negotiate the protocol in the handshake, so prior knowledge is not
  // needed here.
  for (const char* proto : {"--http1.1", "--http2"}) {
    auto r = curl({proto, "--cacert", cert.string(), "--data-binary", "@" + big.string(), url("/echo", "https")});
    EXPECT_EQ(body_of(r.out), "len=2097152 POST streamed\n") << proto << r.out;
    auto refused = curl({proto, "--cacert", cert.string(), "--data-binary", "@" + big.string(), url("/refuse", "https")});
    EXPECT_EQ(status_of(refused.out), 415) << proto;
  }
}

TEST_F(Listening, EventStreamsStayOpenUntilShutdownOnBothProtocols) {
  start();
  ProgramRun h2, h1;
  // curl returns only when the stream ends, so both clients run on threads of their own while this
  // one asks for the stop.
  std::thread c2([&] { h2 = curl({"-N", "--http2-prior-knowledge", url("/events")}); });
  std::thread c1([&] { h1 = curl({"-N", "--http1.1", url("/events")}); });
  // Leaves room for several 50 ms ticks on both connections before the stop.
  std::this_thread::sleep_for(600ms);
  auto asked = std::chrono::steady_clock::now();
  listener->request_stop();
  thread.join();
  c1.join();
  c2.join();
  // Far below the 30 s drain limit, so the streams must have ended on the stopping flag and not
  // because the limit ran out.
  EXPECT_LT(stopped_at - asked, 5s);
  for (ProgramRun* r : {&h1, &h2}) {
    EXPECT_EQ(r->status, 0) << r->out;  // the stream ended cleanly, not cut off
    EXPECT_NE(r->out.find("data: tick\n\n"), std::string::npos) << r->out;
    EXPECT_EQ(header_of(r->out, "content-type"), "text/event-stream");
  }
}

TEST_F(Listening, AStreamThatFailsPartWayIsCutOffOnBothProtocols) {
  start();
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    ProgramRun r = curl({proto, url("/broken")});
    EXPECT_NE(r.status, 0) << proto;  // curl reports the broken transfer
    EXPECT_EQ(status_of(r.out), 200) << proto;
  }
  // The connection's other work goes on.
  EXPECT_EQ(body_of(curl({"--http2-prior-knowledge", url("/small")}).out), "len=0 GET held\n");
}

TEST_F(Listening, AClientThatHangsUpOnAQuietStreamIsNoticed) {
  start();
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    int before = app.saw_gone;
    // On a loaded machine curl may give up before its request reached the handler: try again.
    for (int tries = 0; tries < 5; ++tries) {
      int started = app.quiet_started;
      curl({proto, "-N", "--max-time", "0.5", url("/quiet")});
      // The retries stop once a request has reached the handler, so there is just one source whose
      // release counts.
      if (app.quiet_started != started) break;
    }
    // Waits up to 10 s, 500 rounds of 20 ms, but goes on as soon as the count moves.
    for (int i = 0; i < 500 && app.saw_gone == before; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(app.saw_gone, before + 1) << proto;
  }
}

TEST_F(Listening, AClientThatHangsUpWhileTheHandlerRunsIsNoticed) {
  start();
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    int before = app.saw_gone;
    for (int tries = 0; tries < 5; ++tries) {
      int started = app.wait_started;
      // 0.3 s is well inside the two seconds /wait may take, so curl leaves while the handler is
      // still polling.
      curl({proto, "--max-time", "0.3", url("/wait")});
      if (app.wait_started != started) break;
    }
    for (int i = 0; i < 500 && app.saw_gone == before; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(app.saw_gone, before + 1) << proto;
  }
  // Pipelined and keep-alive requests are not taken for a hang-up.
  auto two = run_program({"curl", "-s", "--http1.1", url("/slow"), url("/echo")});
  EXPECT_EQ(two.out, "len=0 GET held\nlen=0 GET held\n");
}

TEST_F(Listening, RequestsInFlightFinishDuringShutdown) {
  start();
  ProgramRun r;
  std::thread c([&] { r = curl({url("/slow")}); });
  // Puts the stop inside the 500 ms sleep of /slow, when the request has arrived but has no answer
  // yet.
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
  // The lower bound, a little under the 1 s limit, shows that the drain waited for the stream; the
  // upper one shows that it then gave up on it.
  EXPECT_GE(stopped_at - asked, 900ms);
  EXPECT_LT(stopped_at - asked, 4s);
}

}  // namespace
}  // namespace trov::test
