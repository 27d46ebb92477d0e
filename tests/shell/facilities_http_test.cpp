/*
 * Lets pages fetch from a small HTTP server that runs on the application's own run time, and
 * checks what they receive. A transfer takes three steps: fetch checks the configuration and the
 * URL and returns a request id, fetch_send answers with the head and a body id, and
 * fetch_read_body hands out the body in pieces until it is finished. Shared flags connect the
 * tests with the server's routes: some hold a reply back until the test allows it, others report
 * that the client has left. Scope rules are checked at fetch and again for each redirect that is
 * followed.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>

#include "facilities_harness.hpp"
#include "net/http_server.hpp"
#include "net/replies.hpp"
#include "shell/facilities/http_facility.hpp"
#include "util/crypto.hpp"

namespace kestro::shell::testing {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
using Produced = asio::awaitable<std::expected<void, std::string>>;

// Waits on the run time (not on a thread) until `flag` is set.
asio::awaitable<void> until(std::shared_ptr<std::atomic<bool>> flag) {
  // Each wait gives the thread back to the run time for two milliseconds. A blocking wait could
  // hold up the very work that the flag depends on. The flag is taken by value, so it lives as
  // long as this coroutine does.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flag->load()) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The location is passed on as it stands, so a route may give a relative one such as /hello or a
// full URL.
net::Response redirect(http::status status, std::string location) {
  net::Response r;
  r.status = status;
  r.headers.set(http::field::location, location);
  return r;
}

// A local peer with the routes the tests need, on a free loopback port.
class Peer {
 public:
  // Building the server calls routes, which copies the shared flags and port_ into the handlers.
  // Those members are declared before server_ and so are ready by then; moved below it, they would
  // be copied before they are set up.
  explicit Peer(App& app) : server_(app.runtime().executor(), routes()) {
    // Port 0 asks the system for a free port. The real number is stored before serving starts, so
    // a handler never sees the initial 0.
    auto bound = server_.bind("127.0.0.1", 0);
    EXPECT_TRUE(bound) << bound.error();
    port_->store(server_.local_port());
    serving_ = asio::co_spawn(app.runtime().io(), server_.serve(), asio::use_future);
  }
  // The flag goes first, so that a handler still waiting in /hang can move on. The wait at the end
  // keeps server_ alive until serve has finished; a future made by use_future does not wait in its
  // own destructor.
  ~Peer() {
    release->store(true);
    server_.stop();
    serving_.wait();
  }

  // Passing localhost as host names the same server under another origin, which the scope and
  // redirect tests rely on.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return address(*port_, path, host);
  }
  // Static, so that a handler can build an address from the shared port without holding the Peer.
  static std::string address(std::uint16_t port, std::string_view path, std::string_view host) {
    return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  }

  // Set by a test to let /stream send its second piece; until then the body stays open after the
  // first.
  std::shared_ptr<std::atomic<bool>> second_piece = std::make_shared<std::atomic<bool>>(false);
  // Set by a test, or by the destructor, to let /hang send its head.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  // Set by /endless once its client has left, the sign that a cancelled transfer has really ended
  // on the wire.
  std::shared_ptr<std::atomic<bool>> stream_gone = std::make_shared<std::atomic<bool>>(false);
  // The same sign for /hang, which can report it only after release has let it start its reply.
  std::shared_ptr<std::atomic<bool>> hang_gone = std::make_shared<std::atomic<bool>>(false);

 private:
  net::Router routes() {
    net::Router r;
    r.add(http::verb::get, "/hello", [](net::Request) -> asio::awaitable<net::Response> {
      auto reply = net::text_reply(http::status::ok, "hi");
      reply.headers.set("X-Test", "1");
      co_return reply;
    });
    // Reports the request as the server saw it. The body is given in hex, because arbitrary bytes
    // would not fit a JSON string. For Authorization it tells only whether the header came, and a
    // missing Content-Type reads as an empty text.
    auto echo = [](net::Request req) -> asio::awaitable<net::Response> {
      co_return net::json_reply(http::status::ok, util::Json{{"method", std::string(to_string(req.method))},
                                                             {"body", util::to_hex(req.body)},
                                                             {"authorization", req.header("Authorization").has_value()},
                                                             {"contentType", std::string(req.header("Content-Type").value_or(""))}});
    };
    r.add(http::verb::get, "/echo", echo);
    r.add(http::verb::post, "/echo", echo);
    r.add(http::verb::get, "/redirect-in", [](net::Request) -> asio::awaitable<net::Response> {
      co_return redirect(http::status::found, "/hello");
    });
    r.add(http::verb::post, "/see-other", [](net::Request) -> asio::awaitable<net::Response> {
      co_return redirect(http::status::see_other, "/echo");
    });
    // The handler keeps the shared pointer and reads the port when a request comes: while the
    // routes are being built the number is still 0.
    r.add(http::verb::post, "/temporary-to-localhost", [port = port_](net::Request) -> asio::awaitable<net::Response> {
      co_return redirect(http::status::temporary_redirect, address(*port, "/echo", "localhost"));
    });
    r.add(http::verb::get, "/redirect-out", [port = port_](net::Request) -> asio::awaitable<net::Response> {
      co_return redirect(http::status::found, address(*port, "/hello", "localhost"));
    });
    r.add(http::verb::get, "/loop", [](net::Request) -> asio::awaitable<net::Response> {
      co_return redirect(http::status::found, "/loop");
    });
    r.add(http::verb::get, "/no-content", [](net::Request) -> asio::awaitable<net::Response> {
      net::Response reply;
      reply.status = http::status::no_content;
      co_return reply;
    });
    // "one", then "two" once the test allows it: the first piece must reach
    // the page while the body is still being produced.
    r.add(http::verb::get, "/stream", [gate = second_piece](net::Request) -> asio::awaitable<net::Response> {
      net::Response reply;
      reply.stream = [gate](net::StreamWriter& w) -> Produced {
        co_await w.write("one");
        co_await until(gate);
        co_await w.write("two");
        co_return std::expected<void, std::string>{};
      };
      co_return reply;
    });
    r.add(http::verb::get, "/endless", [gone = stream_gone](net::Request) -> asio::awaitable<net::Response> {
      net::Response reply;
      reply.stream = [gone](net::StreamWriter& w) -> Produced {
        // The callback is set before the first write, so a client that leaves early is noticed
        // too.
        w.on_client_gone([gone] { gone->store(true); });
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The write reports failure once the client is gone, and that ends the loop; the pause
        // between writes keeps it from flooding the connection.
        while (co_await w.write("tick")) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::expected<void, std::string>{};
      };
      co_return reply;
    });
    // Sends no head until released, then streams until the client leaves.
    r.add(http::verb::get, "/hang",
          [release = release, gone = hang_gone](net::Request) -> asio::awaitable<net::Response> {
            // Holds the whole reply, head included, so the page's send stays unanswered until the
            // flag is set.
            co_await until(release);
            net::Response reply;
            // The body goes on without an end of its own, so the handler is still writing when the
            // client drops the connection and can notice it.
            reply.stream = [gone](net::StreamWriter& w) -> Produced {
              w.on_client_gone([gone] { gone->store(true); });
              asio::steady_timer timer(co_await asio::this_coro::executor);
              while (co_await w.write("late")) {
                timer.expires_after(std::chrono::milliseconds(2));
                co_await timer.async_wait(asio::use_awaitable);
              }
              co_return std::expected<void, std::string>{};
            };
            co_return reply;
          });
    return r;
  }

  // Routes may still run while the server winds down after the Peer is gone:
  // they share these values, never the Peer itself.
  std::shared_ptr<std::atomic<std::uint16_t>> port_ = std::make_shared<std::atomic<std::uint16_t>>(0);
  net::HttpServer server_;
  std::future<std::expected<void, std::string>> serving_;
};

GrantedScopes loopback_scope(std::initializer_list<const char*> patterns = {"http://127.0.0.1:*"}) {
  GrantedScopes s;
  for (auto p : patterns) s.command.allow.push_back({{"url", p}});
  return s;
}

class HttpFacility : public ::testing::Test {
 protected:
  HttpFacility() : h([](App& app, const Paths&) { facilities::register_http_facility(app); }), peer(h.app()) {
    // Only fetch gets values. The redirect tests show that this scope also judges the targets met
    // later in fetch_send, which has no grant of its own.
    h.grant("plugin:http|fetch", loopback_scope());
  }

  TestPage::Answer fetch(TestPage& page, Json config) {
    return page.invoke("plugin:http|fetch", {{"clientConfig", std::move(config)}});
  }
  // fetch then fetch_send; the send's answer.
  TestPage::Answer send(TestPage& page, Json config) {
    // A refused fetch is recorded as a failure and its answer is returned in place of the send's,
    // so a caller's check of ok covers both steps.
    auto rid = fetch(page, std::move(config));
    EXPECT_TRUE(rid.ok) << rid.json;
    if (!rid.ok) return rid;
    return page.invoke("plugin:http|fetch_send", {{"rid", rid.value()}});
  }
  // The whole body, read the way the pages read it.
  std::string body(TestPage& page, const Json& body_rid) {
    std::string out;
    for (;;) {
      auto chunk = page.invoke("plugin:http|fetch_read_body", {{"rid", body_rid}});
      EXPECT_TRUE(chunk.ok) << chunk.json;
      // Puts the error in angle brackets behind what was read so far, so a comparison in the
      // calling test fails and shows the reason.
      if (!chunk.ok) return out + "<" + chunk.error() + ">";
      auto bytes = chunk.value();
      // The last number of a piece is a mark, not content: 1 means the body is finished, and such
      // a piece is taken to hold no content. In any other piece the numbers before the mark are
      // body bytes, so 104, 105, 0 adds hi and the loop reads on.
      if (bytes.empty() || bytes.back() == 1) return out;
      for (std::size_t i = 0; i + 1 < bytes.size(); ++i) out.push_back(static_cast<char>(bytes[i].get<int>()));
    }
  }

  // The order matters: the peer runs on the application's run time, so it is built after the
  // harness and destroyed before it.
  FacilityHarness h;
  Peer peer;
};

TEST_F(HttpFacility, FetchesFromALocalPeer) {
  auto page = h.page("main");
  auto head = send(page, {{"method", "GET"}, {"url", peer.url("/hello")}, {"headers", Json::array()}, {"data", nullptr}});
  ASSERT_TRUE(head.ok) << head.json;
  auto v = head.value();
  EXPECT_EQ(v["status"], 200);
  EXPECT_EQ(v["statusText"], "OK");
  EXPECT_EQ(v["url"], peer.url("/hello"));
  // Headers come back as a list of name and value pairs. The pair is searched for, since the
  // server may add headers of its own.
  EXPECT_TRUE(std::find(v["headers"].begin(), v["headers"].end(), Json::array({"X-Test", "1"})) != v["headers"].end())
      << v["headers"].dump();
  EXPECT_EQ(body(page, v["rid"]), "hi");
}

TEST_F(HttpFacility, SendsMethodHeadersAndBody) {
  auto page = h.page("main");
  Json data = Json::array();
  for (unsigned char c : std::string("{\"a\":1}")) data.push_back(c);
  // The method is given in lower case and arrives as POST. The headers are an object here, while
  // the previous test gives a list; both forms are accepted.
  auto head = send(page, {{"method", "post"},
                          {"url", peer.url("/echo")},
                          {"headers", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}},
                          {"data", data}});
  ASSERT_TRUE(head.ok) << head.json;
  EXPECT_EQ(Json::parse(body(page, head.value()["rid"])),
            Json({{"method", "POST"}, {"body", util::to_hex("{\"a\":1}")}, {"authorization", true},
                  {"contentType", "application/json"}}));
}

// A page sends a text as it is, and other bytes (a form with an image) as
// Base64 or as an array of byte values: the peer gets the same bytes.
TEST_F(HttpFacility, BodiesOfEverySpellingArriveByteForByte) {
  auto page = h.page("main");
  std::string bytes;
  // Runs through each byte value once, from 255 down to 0, so the body holds a NUL byte and is not
  // valid UTF-8.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  Json array = Json::array();
  // Read as unsigned char: with a signed char the byte 255 would become -1, which is not a byte
  // value.
  for (unsigned char c : bytes) array.push_back(c);
  const std::pair<Json, std::string> cases[] = {
      {Json({{"base64", util::base64_encode(bytes)}}), bytes},
      {array, bytes},
      {Json("文本 body"), "文本 body"},
      {Json({{"base64", ""}}), ""},
  };
  for (const auto& [data, sent] : cases) {
    auto head = send(page, {{"method", "POST"}, {"url", peer.url("/echo")}, {"data", data}});
    ASSERT_TRUE(head.ok) << head.json;
    EXPECT_EQ(Json::parse(body(page, head.value()["rid"]))["body"], util::to_hex(sent)) << data.dump().substr(0, 60);
  }
}

TEST_F(HttpFacility, UrlsAndRedirectTargetsOutsideTheScopeAreRefused) {
  struct Case {
    const char* name;
    std::string url;
    std::string refused;  // the value the refusal names
    bool at_send;         // refused only once the redirect is seen
  };
  const Case cases[] = {
      {"another host", peer.url("/hello", "localhost"), peer.url("/hello", "localhost"), false},
      {"another scheme", "file:///etc/passwd", "file:///etc/passwd", false},
      {"no URL at all", "127.0.0.1/hello", "127.0.0.1/hello", false},
      {"credentials before the host", "http://127.0.0.1:1@localhost/", "http://127.0.0.1:1@localhost/", false},
      {"a redirect elsewhere", peer.url("/redirect-out"), peer.url("/hello", "localhost"), true},
  };
  auto page = h.page("main");
  for (const auto& c : cases) {
    auto rid = fetch(page, {{"url", c.url}});
    // These URLs are refused by fetch itself, so the page never gets a request id to send.
    if (!c.at_send) {
      EXPECT_FALSE(rid.ok) << c.name;
      EXPECT_EQ(rid.error(), "url not allowed on the configured scope: " + c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(rid.ok) << c.name << ": " << rid.json;
    auto sent = page.invoke("plugin:http|fetch_send", {{"rid", rid.value()}});
    EXPECT_FALSE(sent.ok) << c.name;
    // The first URL is inside the scope, and the refusal names the redirect's target instead of
    // the URL the page asked for.
    EXPECT_EQ(sent.error(), "url not allowed on the configured scope: " + c.refused) << c.name;
  }
}

TEST_F(HttpFacility, RedirectsAreFollowedTheWayBrowsersDo) {
  // Replaces the fixture's scope, since the redirect to localhost would otherwise be refused
  // before its headers could be looked at.
  h.grant("plugin:http|fetch", loopback_scope({"http://127.0.0.1:*", "http://localhost:*"}));
  struct Case {
    const char* name;
    Json config;
    std::string final_url;
    Json echoed;  // null: the body is not an echo
  };
  const Case cases[] = {
      {"relative location", {{"url", peer.url("/redirect-in")}}, peer.url("/hello"), nullptr},
      {"303 turns a POST into a GET without body",
       {{"method", "POST"}, {"url", peer.url("/see-other")}, {"data", "x"}, {"headers", {{"Content-Type", "text/plain"}}}},
       peer.url("/echo"),
       {{"method", "GET"}, {"body", ""}, {"authorization", false}, {"contentType", ""}}},
      {"307 keeps method and body, not the credentials, on another origin",
       {{"method", "POST"},
        {"url", peer.url("/temporary-to-localhost")},
        {"data", "x"},
        {"headers", {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}}}},
       peer.url("/echo", "localhost"),
       {{"method", "POST"}, {"body", util::to_hex("x")}, {"authorization", false}, {"contentType", "text/plain"}}},
  };
  auto page = h.page("main");
  for (const auto& c : cases) {
    auto head = send(page, c.config);
    ASSERT_TRUE(head.ok) << c.name << ": " << head.json;
    EXPECT_EQ(head.value()["status"], 200) << c.name;
    EXPECT_EQ(head.value()["url"], c.final_url) << c.name;
    auto text = body(page, head.value()["rid"]);
    // The /hello route answers plain text, which would not parse as JSON.
    if (!c.echoed.is_null()) {
      EXPECT_EQ(Json::parse(text), c.echoed) << c.name;
    }
  }
}

TEST_F(HttpFacility, RedirectLimits) {
  auto page = h.page("main");
  // A limit of 0 means that redirects are not followed: the 302 itself is the answer, and no
  // error. A limit above 0 that runs out, as in the loop below, is an error.
  auto none = send(page, {{"url", peer.url("/redirect-in")}, {"maxRedirections", 0}});
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.value()["status"], 302);
  auto looping = send(page, {{"url", peer.url("/loop")}, {"maxRedirections", 3}});
  EXPECT_EQ(looping.error(), "too many redirects (at most 3)");
}

TEST_F(HttpFacility, BodiesArriveInPiecesWhileTheyAreProduced) {
  auto page = h.page("home_panel");
  auto head = send(page, {{"url", peer.url("/stream")}});
  ASSERT_TRUE(head.ok) << head.json;
  auto rid = head.value()["rid"];
  // The peer holds "two" back until the first piece has reached the page.
  auto first = page.invoke("plugin:http|fetch_read_body", {{"rid", rid}});
  // The values 111, 110 and 101 spell one, and the closing 0 says that more may follow.
  EXPECT_EQ(first.value(), Json::parse("[111,110,101,0]"));
  peer.second_piece->store(true);
  // The rid goes on where the first read stopped, so this yields only the second piece.
  EXPECT_EQ(body(page, rid), "two");
  auto after = page.invoke("plugin:http|fetch_read_body", {{"rid", rid}});
  EXPECT_EQ(after.error(), "resource id " + rid.dump() + " is invalid") << "a finished body is released";
}

TEST_F(HttpFacility, CancellingTheBodyStopsTheTransfer) {
  auto page = h.page("home_panel");
  auto head = send(page, {{"url", peer.url("/endless")}});
  ASSERT_TRUE(head.ok) << head.json;
  auto rid = head.value()["rid"];
  // Reads one piece first, so the transfer is known to be running when it is cancelled.
  ASSERT_TRUE(page.invoke("plugin:http|fetch_read_body", {{"rid", rid}}).ok);
  ASSERT_TRUE(page.invoke("plugin:http|fetch_cancel_body", {{"rid", rid}}).ok);
  // The peer learns of the cancelling a little later, at one of its next writes, so the flag is
  // polled.
  EXPECT_TRUE(eventually([&] { return peer.stream_gone->load(); })) << "the peer kept streaming";
  EXPECT_FALSE(page.invoke("plugin:http|fetch_read_body", {{"rid", rid}}).ok);
}

TEST_F(HttpFacility, CancellingAWaitingRequestAnswersItsSendAtOnce) {
  auto page = h.page("home_panel");
  auto rid = fetch(page, {{"url", peer.url("/hang")}});
  ASSERT_TRUE(rid.ok) << rid.json;
  // Sent without waiting, because the peer holds back its head and a plain invoke would not
  // return.
  auto sent = page.invoke_async("plugin:http|fetch_send", {{"rid", rid.value()}});
  ASSERT_TRUE(page.invoke("plugin:http|fetch_cancel", {{"rid", rid.value()}}).ok);
  // The release flag is still unset here, so this answer cannot come from the peer; it has to come
  // from the cancelling.
  EXPECT_EQ(sent.get().error(), "Request cancelled");
  // Once the peer answers, the cancelled transfer is dropped without being read.
  peer.release->store(true);
  EXPECT_TRUE(eventually([&] { return peer.hang_gone->load(); })) << "the cancelled transfer kept its connection";
  // Cancelling again, or what never was, is no error.
  EXPECT_TRUE(page.invoke("plugin:http|fetch_cancel", {{"rid", rid.value()}}).ok);
}

// The window went away or shows a new document, its bodies half read and a
// request still waiting for its head.
TEST_F(HttpFacility, APageThatGoesEndsItsTransfers) {
  for (bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "window destroyed" : "page replaced");
    // A new peer for each round, because the flags are never reset: those set in the first round
    // would make the second pass at once.
    Peer fresh(h.app());
    auto page = h.page("home_panel");
    auto head = send(page, {{"url", fresh.url("/endless")}});
    ASSERT_TRUE(head.ok) << head.json;
    auto rid = head.value()["rid"];
    ASSERT_TRUE(page.invoke("plugin:http|fetch_read_body", {{"rid", rid}}).ok);
    auto waiting = fetch(page, {{"url", fresh.url("/hang")}});
    ASSERT_TRUE(waiting.ok) << waiting.json;
    // Left waiting on purpose, so that the page goes with one body half read and one send
    // unanswered.
    auto sent = page.invoke_async("plugin:http|fetch_send", {{"rid", waiting.value()}});

    h.app().run_on_main([&] {
      if (destroyed) h.app().on_window_destroyed("home_panel");
      else h.app().on_page_replaced("home_panel");
    });
    EXPECT_TRUE(eventually([&] { return fresh.stream_gone->load(); })) << "the body's transfer went on";
    // Waits with a limit, so an answer that never comes fails here instead of blocking the test in
    // get.
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the waiting send got no answer";
    EXPECT_EQ(sent.get().error(), "Request cancelled");
    fresh.release->store(true);
    EXPECT_TRUE(eventually([&] { return fresh.hang_gone->load(); })) << "the waiting request kept its connection";
    // The body id died with the old document, so a read with the same label gets the error of an
    // unknown id.
    EXPECT_EQ(page.invoke("plugin:http|fetch_read_body", {{"rid", rid}}).error(),
              "resource id " + rid.dump() + " is invalid");
  }
}

TEST_F(HttpFacility, BodylessStatusesAndMalformedConfigs) {
  auto page = h.page("main");
  auto head = send(page, {{"url", peer.url("/no-content")}});
  ASSERT_TRUE(head.ok) << head.json;
  EXPECT_EQ(head.value()["status"], 204);
  EXPECT_EQ(head.value()["statusText"], "No Content");
  // A reply without a body still gets a body id, and reading it ends at once, so pages need no
  // special case.
  EXPECT_EQ(body(page, head.value()["rid"]), "");

  struct Case {
    Json config;
    const char* reason;
  };
  // Each configuration is refused by fetch, before anything is sent. A byte ends at 255, so 256 is
  // out of range. YQ has two characters, and padded Base64 comes in groups of four: the letter a
  // would be YQ==. Proxy and certificate settings are refused openly rather than ignored, so a
  // page does not believe they are in force.
  const Case cases[] = {
      {{{"url", peer.url("/hello")}, {"data", Json::array({256})}}, "data: invalid type: integer `256`, expected a byte"},
      {{{"url", peer.url("/hello")}, {"data", {{"base64", "YQ"}}}}, "data: invalid Base64 length"},
      {{{"url", peer.url("/hello")}, {"data", {{"text", "a"}}}}, "data: an object body must be {\"base64\": text}"},
      {{{"url", peer.url("/hello")}, {"headers", Json::array({"X"})}},
       "headers: invalid type: string \"X\", expected a pair of strings"},
      {{{"url", peer.url("/hello")}, {"proxy", {{"all", "http://proxy.test"}}}}, "proxy settings are not supported"},
      {{{"url", peer.url("/hello")}, {"danger", {{"acceptInvalidCerts", true}}}},
       "accepting invalid certificates or host names is not supported"},
      {{{"method", "GET"}}, "missing field `url`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch(page, c.config).error(), std::string("invalid args `clientConfig` for command `plugin:http|fetch`: ") + c.reason)
        << c.config.dump();
}

TEST_F(HttpFacility, RequestIdsBelongToTheirPage) {
  auto owner = h.page("main");
  auto other = h.page("home_panel");
  auto rid = fetch(owner, {{"url", peer.url("/hello")}});
  ASSERT_TRUE(rid.ok);
  // The other page gets the same error as for an id that was never given out.
  EXPECT_EQ(other.invoke("plugin:http|fetch_send", {{"rid", rid.value()}}).error(),
            "resource id " + rid.value().dump() + " is invalid");
  // The refused attempt did not use up the request: its owner can still send it.
  EXPECT_TRUE(owner.invoke("plugin:http|fetch_send", {{"rid", rid.value()}}).ok);
}

}  // namespace
}  // namespace kestro::shell::testing
