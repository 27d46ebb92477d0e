/*
 * Drives the HTTP client against peers on loopback: scripted routes on a test server, a socket
 * that never accepts, and an openssl process with a self-signed certificate. Most tests walk a
 * table of cases, build one request per row, run the fetch to its end and compare the response or
 * the error with the row. Handlers that must stall wait at a gate which the test opens later. The
 * last test instead spawns its transfers side by side, so that all of them are in flight when
 * their run time goes away. Run times are declared before the clients and servers built on them,
 * and so are destroyed after them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "net/replies.hpp"
#include "net_test_support.hpp"
#include "util/util_test_support.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;
using std::chrono::milliseconds;

namespace {

// Builds a 302 answer whose body and X-Hop header differ from those of the /final route, so a test
// can tell whether it was handed a hop or the end of the chain. The location goes out as given,
// relative or absolute.
Response redirect(std::string location) {
  Response response = text_reply(http::status::found, "hop body");
  response.headers.set(http::field::location, location);
  response.headers.set("X-Hop", "yes");
  return response;
}

// The location lives in the lambda object, not in the coroutine frame, so the handler must stay
// alive until its coroutine has finished.
Handler redirect_to(std::string location) {
  return [location](Request) -> asio::awaitable<Response> { co_return redirect(location); };
}

// A listening socket that never accepts. With a backlog of 0 the kernel
// completes one connection on its own and drops the handshakes after it.
class SilentListener {
 public:
  // Binds to port 0 on loopback, so the kernel picks a free port. The number is known only after
  // the bind, which is why it is read back with getsockname and turned from network to host byte
  // order.
  explicit SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, backlog);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

}  // namespace

// Every way a peer can fail to answer ends the request with the matching
// kind, and with texts the update messages recognise.
TEST(HttpClient, EndsRequestsToPeersThatDoNotAnswer) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  Gate gate;
  Router routes;
  // Sends the head and eight bytes of body, then parks at the gate. The client therefore knows the
  // status but never sees the body end, which no other case here provides.
  routes.add(http::verb::get, "/stall", [gate](Request) -> asio::awaitable<Response> {
    Response response;
    response.stream = [gate](StreamWriter& writer) -> asio::awaitable<std::expected<void, std::string>> {
      co_await writer.write("a little");
      co_await gate.pass();
      co_return std::expected<void, std::string>{};
    };
    co_return response;
  });
  TestServer stalling(runtime, std::move(routes));
  SilentListener full_queue(0);
  RawConnection filler(full_queue.port());  // takes the one place the kernel grants
  // The kernel completes handshakes up to the backlog without any accept call, so both cases that
  // use this port connect at once and then wait for an answer.
  SilentListener never_accepts(16);

  struct Case {
    const char* name;
    std::string url;
    milliseconds connect_timeout;
    std::optional<milliseconds> total_timeout;
    // Zero leaves the request's own low speed settings untouched; any other value also shortens
    // the low speed time to one second.
    std::uint32_t low_speed_limit;
    HttpErrorKind kind;
    const char* text_holds;
    // The status the error must carry: 0 when no head arrived, 200 when the head came through and
    // only the body stalled.
    int status;
  };
  // Each row lets just one limit strike soon. The connect timeout is a full minute except where
  // the handshake itself must time out, so a timeout in the other rows has to come from the total
  // cap or the low speed rule.
  const Case cases[] = {
      {"nothing listening",
       "http://127.0.0.1:" + std::to_string(unused_port()) + "/",
       milliseconds(60'000),
       {},
       0,
       HttpErrorKind::connect,
       "Connection",
       0},
      {"handshake never completes",
       "http://127.0.0.1:" + std::to_string(full_queue.port()) + "/",
       milliseconds(300),
       {},
       0,
       HttpErrorKind::timeout,
       "timeout",
       0},
      {"connected, never answers, total cap", "http://127.0.0.1:" + std::to_string(never_accepts.port()) + "/",
       milliseconds(60'000), milliseconds(300), 0, HttpErrorKind::timeout, "timeout", 0},
      {"connected, never answers, low speed",
       "http://127.0.0.1:" + std::to_string(never_accepts.port()) + "/",
       milliseconds(60'000),
       {},
       1,
       HttpErrorKind::timeout,
       "timeout",
       0},
      {"body stalls after the head",
       stalling.url("/stall"),
       milliseconds(60'000),
       {},
       1000,
       HttpErrorKind::timeout,
       "timeout",
       200},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(c.url);
    request.connect_timeout = c.connect_timeout;
    request.total_timeout = c.total_timeout;
    if (c.low_speed_limit) {
      request.low_speed_limit = c.low_speed_limit;
      request.low_speed_time = std::chrono::seconds(1);
    }
    auto response = run(runtime, client.fetch(request));
    ASSERT_FALSE(response) << c.name << ": got status " << response->status;
    EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().text;
    EXPECT_NE(response.error().text.find(c.text_holds), std::string::npos) << c.name << ": " << response.error().text;
    EXPECT_EQ(response.error().status, c.status) << c.name;
  }
  // The /stall handler may still be parked; opening the gate lets it finish before the server and
  // the run time are torn down.
  gate.open();
}

namespace {

// A TLS server with a self-signed certificate for 127.0.0.1: a peer whose
// certificate no trusted authority vouches for. It binds a port of its own
// choosing and names it, so no other process can hold the port meanwhile.
class SelfSignedTlsServer {
 public:
  // Makes the key and certificate, starts openssl as a child process and reads the chosen port
  // from its output. Any failure returns early with port_ still 0, so callers must ask ready()
  // before they use url(); the destructor cleans up whatever had been started by then.
  explicit SelfSignedTlsServer(const std::filesystem::path& folder) {
    const std::string key = (folder / "key.pem").string(), cert = (folder / "cert.pem").string();
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) return;
    int out[2];
    // With O_CLOEXEC both pipe ends close in the child at exec. The copy that dup2 puts on its
    // standard output does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child must never return into the test program. If exec fails it leaves through _exit,
    // which runs no destructors or exit handlers copied from the parent.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
               key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has just closed its own write end; otherwise the reads below could never see end
    // of file if the child died, and would wait for ever. A failed fork ends the same way: no
    // writer is left, so the first read returns 0.
    output_ = out[0];
    // Its first lines end with "ACCEPT 127.0.0.1:<port>" once it listens. The
    // pipe stays open (and unread) while the server lives: it writes a few
    // lines per connection, far below what the pipe holds.
    std::string lines;
    char buffer[256];
    // Waits for the line break after "ACCEPT ", not just for the word, so a port split over two
    // reads, such as "40" and then "123", is not cut short. While the word is missing, the inner
    // find gives npos, the outer one then finds nothing either, and the loop goes on.
    while (lines.find('\n', lines.find("ACCEPT ")) == std::string::npos) {
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return;
      lines.append(buffer, static_cast<std::size_t>(n));
    }
    auto at = lines.find("127.0.0.1:", lines.find("ACCEPT "));
    if (at == std::string::npos) return;
    port_ = static_cast<std::uint16_t>(std::stoul(lines.substr(at + 10)));
  }
  // The check for a positive pid matters: after a failed fork it is -1, and kill with -1 signals
  // every process the user may signal. Waiting for the child afterwards keeps it from staying
  // behind as a zombie.
  ~SelfSignedTlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;
};

}  // namespace

// The redirect policy decides which redirects are followed; what comes back
// is the final response alone: its status, its headers, its body.
TEST(HttpClient, FollowsRedirectsByPolicyAndReportsTheFinalResponse) {
  // Declared before the TLS server, so the folder with the key and certificate outlives the
  // process started from them.
  TempDir folder;
  SelfSignedTlsServer tls(folder.path());
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  Router routes;
  // The port is known only once the server exists, and by then the routes have been moved into it.
  // The /to-http handler therefore holds a reference to this pointer and reads it when a request
  // arrives; it must be set before the first fetch.
  TestServer* self = nullptr;
  routes.add(http::verb::get, "/hop1", redirect_to("/hop2"));
  routes.add(http::verb::get, "/hop2", redirect_to("/hop3"));
  routes.add(http::verb::get, "/hop3", redirect_to("/final"));
  routes.add(http::verb::get, "/relative", redirect_to("final"));
  routes.add(http::verb::get, "/to-http",
             [&self](Request) -> asio::awaitable<Response> { co_return redirect(self->url("/final")); });
  // A real TLS peer, so the followed redirect ends at the certificate check
  // and not in a wait for a handshake a plain HTTP server never completes.
  routes.add(http::verb::get, "/to-https", redirect_to(tls.url()));
  routes.add(http::verb::get, "/to-ftp", redirect_to("ftp://127.0.0.1/final"));
  // Loopback goes direct: a hop to another host would pass the user's proxy by.
  routes.add(http::verb::get, "/to-remote", redirect_to("http://maker.test/final"));
  routes.add(http::verb::get, "/final", [](Request) -> asio::awaitable<Response> {
    Response response = text_reply(http::status::ok, "final body");
    response.headers.set("X-Final", "yes");
    co_return response;
  });
  TestServer server(runtime, std::move(routes));
  self = &server;

  struct Case {
    const char* name;
    const char* path;
    RedirectPolicy policy;
    // Counts hops, not requests. The chain from /hop1 takes three (to /hop2, /hop3 and /final), so
    // a limit of 3 passes and a limit of 2 fails.
    int max_redirects;
    std::optional<HttpErrorKind> error;  // or else the final response:
    int status;
    const char* body;
    // True when the response must come from /final: X-Final present and X-Hop absent. The row that
    // does not follow expects the reverse, since there the 302 is itself the final response.
    bool final_headers;
  };
  // The /to-https row expects a tls error, not redirect_refused: that difference shows the policy
  // let the hop through and the certificate stopped it.
  const Case cases[] = {
      {"chain followed", "/hop1", RedirectPolicy::follow, 10, {}, 200, "final body", true},
      {"chain at the limit", "/hop1", RedirectPolicy::follow, 3, {}, 200, "final body", true},
      {"chain over the limit", "/hop1", RedirectPolicy::follow, 2, HttpErrorKind::too_many_redirects, 0, "", false},
      {"not followed", "/hop1", RedirectPolicy::none, 10, {}, 302, "hop body", false},
      {"to http allowed", "/to-http", RedirectPolicy::follow, 10, {}, 200, "final body", true},
      {"to http refused", "/to-http", RedirectPolicy::https_only, 10, HttpErrorKind::redirect_refused, 0, "", false},
      {"relative, so http, refused", "/relative", RedirectPolicy::https_only, 10, HttpErrorKind::redirect_refused, 0,
       "", false},
      {"to https allowed, then verified", "/to-https", RedirectPolicy::https_only, 10, HttpErrorKind::tls, 0, "",
       false},
      {"to another scheme refused", "/to-ftp", RedirectPolicy::follow, 10, HttpErrorKind::redirect_refused, 0, "",
       false},
      {"to a remote host refused", "/to-remote", RedirectPolicy::follow, 10, HttpErrorKind::redirect_refused, 0, "",
       false},
  };
  for (const auto& c : cases) {
    // Only this row needs the openssl tool, so the rest of the table still runs without it.
    if (std::string_view(c.path) == "/to-https" && !tls.ready()) {
      std::cerr << c.name << ": skipped, the openssl tool cannot run a test TLS server here\n";
      continue;
    }
    HttpRequest request = get(server.url(c.path));
    request.redirects = c.policy;
    request.max_redirects = c.max_redirects;
    auto response = run(runtime, client.fetch(request));
    if (c.error) {
      ASSERT_FALSE(response) << c.name << ": got status " << response->status;
      EXPECT_EQ(response.error().kind, *c.error) << c.name << ": " << response.error().text;
      continue;
    }
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
    EXPECT_EQ(response->headers.get("X-Final").has_value(), c.final_headers) << c.name;
    EXPECT_EQ(response->headers.get("X-Hop").has_value(), !c.final_headers) << c.name;
    // Catches a header left over from an earlier hop: "hop body" has length 8 and "final body" 10.
    EXPECT_EQ(response->headers.get("Content-Length"), std::to_string(std::string_view(c.body).size())) << c.name;
  }
}

// A resumed download asks for the rest with an open range; the status of
// the answer (206, or 200 from a server that ignores ranges) is the caller's
// to judge.
TEST(HttpClient, AsksForTheRestWithARange) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  const std::string content = "0123456789abcdef";
  Router routes;
  routes.add(http::verb::get, "/ranged", [content](Request request) -> asio::awaitable<Response> {
    auto range = request.header("Range");
    if (!range) co_return text_reply(http::status::ok, content);
    // Drops the six characters of "bytes="; for "bytes=10-" that leaves "10-", and stoul stops at
    // the dash and gives 10. The content range built below is then "bytes 10-15/16".
    std::size_t from = std::stoul(std::string(range->substr(6)));
    Response response = text_reply(http::status::partial_content, content.substr(from));
    response.headers.set(http::field::content_range, "bytes " + std::to_string(from) + "-" +
                                                         std::to_string(content.size() - 1) + "/" +
                                                         std::to_string(content.size()));
    // Echoes the range so the test can compare its exact text. Answers without this header compare
    // equal to the empty optional in the table.
    response.headers.set("X-Seen-Range", std::string(*range));
    co_return response;
  });
  routes.add(http::verb::get, "/whole",
             [content](Request) -> asio::awaitable<Response> { co_return text_reply(http::status::ok, content); });
  TestServer server(runtime, std::move(routes));

  struct Case {
    const char* name;
    const char* path;
    // Optional, because 0 is not the same as no range: a start of 0 still sends "bytes=0-" and
    // gets a 206.
    std::optional<std::uint64_t> range_start;
    int status;
    std::string body;
    std::optional<std::string> seen_range;
  };
  const Case cases[] = {
      {"no range", "/ranged", {}, 200, content, {}},
      {"rest from byte 10", "/ranged", 10, 206, "abcdef", "bytes=10-"},
      {"from byte 0", "/ranged", 0, 206, content, "bytes=0-"},
      {"range ignored by the server", "/whole", 10, 200, content, {}},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(server.url(c.path));
    request.range_start = c.range_start;
    auto response = run(runtime, client.fetch(request));
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
    EXPECT_EQ(response->headers.get("X-Seen-Range"), c.seen_range) << c.name;
    // The length is that of the part sent, 6 for "abcdef", not the 16 bytes of the whole content.
    EXPECT_EQ(response->content_length(), c.body.size()) << c.name;
  }
}

// A streamed body sees the final status before its first byte, so a sink
// meant for the file never receives an error page; the sink can also stop
// the transfer.
TEST(HttpClient, LetsTheSinkJudgeTheHeadBeforeTheBody) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  Router routes;
  routes.add(http::verb::get, "/data", [](Request) -> asio::awaitable<Response> {
    co_return text_reply(http::status::ok, std::string(300000, 'd'));
  });
  routes.add(http::verb::get, "/missing",
             [](Request) -> asio::awaitable<Response> { co_return text_reply(http::status::not_found, "nope"); });
  TestServer server(runtime, std::move(routes));

  struct Case {
    const char* name;
    const char* path;
    bool sink_fails;
    std::optional<HttpErrorKind> error;
    std::string error_text;
    // Errors carry a status too: the failing sink is called after the head was accepted, so its
    // error still says 200.
    int status;
    std::size_t written;
  };
  const Case cases[] = {
      {"2xx goes to the sink", "/data", false, {}, "", 200, 300000},
      {"404 refused before any byte", "/missing", false, HttpErrorKind::http, "HTTP status 404 Not Found", 404, 0},
      {"failing sink stops the transfer", "/data", true, HttpErrorKind::write, "disk full", 200, 0},
  };
  for (const auto& c : cases) {
    std::string written;
    std::optional<std::uint64_t> last_received, last_total;
    BodySink sink;
    // Turns the 404 into an http error before on_data is called, which is why that row expects
    // nothing written.
    sink.on_head = require_success_status;
    // Appends, because the body may come in many pieces. A returned error ends the transfer: its
    // text comes back unchanged as the error text, under the kind write.
    sink.on_data = [&, fails = c.sink_fails](std::string_view piece) -> std::expected<void, std::string> {
      if (fails) return std::unexpected(std::string("disk full"));
      written += piece;
      return {};
    };
    sink.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      last_received = received;
      last_total = total;
    };
    auto head = run(runtime, client.fetch_to(get(server.url(c.path)), sink));
    // Checked ahead of the error branch, so the failing rows also prove that no byte reached the
    // sink.
    EXPECT_EQ(written.size(), c.written) << c.name;
    if (c.error) {
      ASSERT_FALSE(head) << c.name;
      EXPECT_EQ(head.error().kind, *c.error) << c.name << ": " << head.error().text;
      EXPECT_EQ(head.error().text, c.error_text) << c.name;
      EXPECT_EQ(head.error().status, c.status) << c.name;
      continue;
    }
    ASSERT_TRUE(head) << c.name << ": " << head.error().text;
    EXPECT_EQ(head->status, c.status) << c.name;
    // The last progress call must report the whole body, 300000 bytes received of 300000. Both
    // values are optionals, so the comparison also fails if progress was never reported.
    EXPECT_EQ(last_received, c.written) << c.name;
    EXPECT_EQ(last_total, c.written) << c.name;
  }
}

// What a request cannot carry is refused before anything is sent: a line
// break in a header value would otherwise smuggle a header in.
TEST(HttpClient, RefusesRequestsItCannotSendSafely) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  // Counted on the server's threads and read on the test's, hence atomic; shared, so each copy of
  // the handler adds to the same number.
  auto requests = std::make_shared<std::atomic<int>>(0);
  Router routes;
  routes.add(http::verb::get, "/", [requests](Request) -> asio::awaitable<Response> {
    ++*requests;
    co_return text_reply(http::status::ok, "seen");
  });
  TestServer server(runtime, std::move(routes));

  struct Case {
    const char* name;
    std::string url;
    std::string method;
    std::pair<std::string, std::string> header;
    HttpErrorKind kind;
  };
  // Each row spoils one thing and keeps the rest valid, so the expected kind can only stem from
  // that part.
  const Case cases[] = {
      {"line break in a value",
       server.url("/"),
       "GET",
       {"Authorization", "Bearer a\r\nX-Evil: 1"},
       HttpErrorKind::bad_request},
      {"bare line feed in a value",
       server.url("/"),
       "GET",
       {"Authorization", "Bearer a\nb"},
       HttpErrorKind::bad_request},
      {"blank in a name", server.url("/"), "GET", {"Bad Name", "x"}, HttpErrorKind::bad_request},
      {"blank in the method", server.url("/"), "GE T", {"X-Ok", "x"}, HttpErrorKind::bad_request},
      {"other scheme", "ftp://127.0.0.1/", "GET", {"X-Ok", "x"}, HttpErrorKind::bad_url},
      {"local file", "file:///etc/hostname", "GET", {"X-Ok", "x"}, HttpErrorKind::bad_url},
      {"not a URL", "not a url", "GET", {"X-Ok", "x"}, HttpErrorKind::bad_url},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(c.url);
    request.method = c.method;
    request.headers.add(c.header.first, c.header.second);
    auto response = run(runtime, client.fetch(request));
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().text;
  }
  // The error kind alone would not show that nothing was sent; the untouched counter shows that no
  // request reached the route.
  EXPECT_EQ(requests->load(), 0);
}

// The request goes out as given: method, body, and the caller's headers,
// without a content type or an Expect the caller did not ask for.
TEST(HttpClient, SendsTheRequestAsGiven) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  Router routes;
  // Answers with what arrived, joined by bars, with "-" for an absent header. A POST of "abc"
  // without a type reads "POST|-|-|683417|3", so a header the client added by itself would show up
  // in the comparison.
  auto echo = [](Request request) -> asio::awaitable<Response> {
    co_return text_reply(http::status::ok, std::string(to_std_view(http::to_string(request.method))) + "|" +
                                               std::string(request.header("Content-Type").value_or("-")) + "|" +
                                               std::string(request.header("Expect").value_or("-")) + "|" +
                                               std::string(request.header("X-Webhook-Secret").value_or("-")) + "|" +
                                               std::to_string(request.body.size()));
  };
  routes.add(http::verb::post, "/echo", echo);
  routes.add(http::verb::put, "/echo", echo);
  // The handler produces text for HEAD as well, but an answer to HEAD carries no body, so the
  // client must report an empty one.
  routes.add(http::verb::head, "/echo", echo);
  TestServer server(runtime, std::move(routes));

  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> content_type;
    std::string body;
    std::string echoed;
  };
  // Some HTTP clients add "Expect: 100-continue" by themselves once a body is large; two mebibytes
  // give this one the occasion.
  const std::string big(2 * 1024 * 1024, 'b');
  const Case cases[] = {
      {"json post", "POST", "application/json", "{}", "POST|application/json|-|683417|2"},
      {"post without a type", "POST", {}, "abc", "POST|-|-|683417|3"},
      {"empty post", "POST", {}, "", "POST|-|-|683417|0"},
      {"large post, no expect", "POST", "application/octet-stream", big,
       "POST|application/octet-stream|-|683417|" + std::to_string(big.size())},
      {"put", "PUT", "text/plain", "x", "PUT|text/plain|-|683417|1"},
      {"head has no body", "HEAD", {}, "", ""},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(server.url("/echo"));
    request.method = c.method;
    request.body = c.body;
    if (c.content_type) request.headers.add("Content-Type", *c.content_type);
    request.headers.add("X-Webhook-Secret", "683417");
    auto response = run(runtime, client.fetch(request));
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->status, 200) << c.name;
    EXPECT_EQ(response->body, c.echoed) << c.name;
  }
}

// Certificates are always verified: a self-signed one fails the request.
TEST(HttpClient, RefusesAnUntrustedCertificate) {
  TempDir folder;
  SelfSignedTlsServer tls(folder.path());
  // The skip returns from the test here, before the URL with port 0 could be used.
  if (!tls.ready()) GTEST_SKIP() << "the openssl tool cannot run a test TLS server here";
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  auto response = run(runtime, client.fetch(get(tls.url())));
  ASSERT_FALSE(response) << "got status " << response->status;
  // The peer runs with -www and would serve a page, so a client that did not check the certificate
  // would get a response and fail the assertion above.
  EXPECT_EQ(response.error().kind, HttpErrorKind::tls) << response.error().text;
}

// Transfers that never end hold sockets, not threads: with every blocking
// thread there is and more stalled requests than that in flight, blocking
// work still runs at once, and a run time that shuts down ends them.
TEST(HttpClient, StalledTransfersLeaveTheBlockingPoolFree) {
  // The server has a run time of its own, so the client's can shut down while the server keeps
  // running.
  util::Runtime server_runtime(2, 2);
  Gate gate;
  auto arrived = std::make_shared<std::atomic<int>>(0);
  Signal all_arrived;
  constexpr int stalled = 6;
  Router routes;
  // Both routes hold copies of this lambda, but the counter behind the shared pointer is one. Each
  // handler compares the result of its own increment, so just the sixth arrival sets the signal.
  auto stall = [gate, arrived, all_arrived](Request) mutable -> asio::awaitable<Response> {
    if (++*arrived == stalled) all_arrived.set();
    co_await gate.pass();
    co_return text_reply(http::status::ok, "late");
  };
  routes.add(http::verb::post, "/send", stall);
  routes.add(http::verb::get, "/stream", stall);
  TestServer server(server_runtime, std::move(routes));

  {
    // A single blocking thread makes the test strict: one transfer that occupied it would already
    // hold up the blocking call below.
    util::Runtime runtime(2, 1);
    HttpClient client(runtime);
    // These futures come from asio and not from std::async, so destroying them unfinished does not
    // block at the end of the scope.
    std::vector<std::future<std::expected<HttpResponse, HttpError>>> sends;
    std::vector<std::future<std::expected<HttpStream, HttpError>>> streams;
    // Four sends here and two streams below make up the six arrivals the signal waits for; the two
    // counts must keep adding up to stalled.
    for (int i = 0; i < stalled - 2; ++i) {
      HttpRequest send = get(server.url("/send"));
      send.method = "POST";
      send.body = "message";
      sends.push_back(asio::co_spawn(runtime.io(), client.fetch(send), asio::use_future));
    }
    for (int i = 0; i < 2; ++i)
      streams.push_back(asio::co_spawn(runtime.io(), client.open(get(server.url("/stream"))), asio::use_future));
    // Without this wait the blocking call could run before the transfers had started, and the test
    // would prove nothing.
    ASSERT_TRUE(all_arrived.wait()) << arrived->load() << " of " << stalled << " requests reached the server";

    auto blocking = asio::co_spawn(runtime.io(), runtime.run_blocking([] { return 42; }), asio::use_future);
    // The thirty seconds are only a ceiling for failure. Checking readiness first keeps get() from
    // hanging if the pool is blocked.
    ASSERT_EQ(blocking.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(blocking.get(), 42);
    // A wait of zero seconds only polls: the sends must still be pending, so the blocking work did
    // finish while they were in flight.
    for (auto& send : sends) EXPECT_EQ(send.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }  // shut down with every transfer still waiting for its answer

  // The shut-down closed the connections: the late answers go nowhere, and
  // the server takes new requests as before.
  gate.open();
  // The first client went with its run time, so a new one borrows the server's. The gate is open
  // by now and the handler passes straight through; its count becomes 7, so the signal is not set
  // again.
  HttpClient client(server_runtime);
  auto after = run(server_runtime, client.fetch(get(server.url("/stream"))));
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->body, "late");
}
