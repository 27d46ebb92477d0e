#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/replies.hpp"
#include "net_test_support.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;

namespace {

using Produced = asio::awaitable<std::expected<void, std::string>>;

Response event_stream(BodyStream stream) {
  Response response;
  response.headers.set(http::field::content_type, "text/event-stream");
  response.headers.set(http::field::cache_control, "no-cache");
  response.stream = std::move(stream);
  return response;
}

// "one", then, once the gate opens, "two".
Handler two_events(Gate gate) {
  return [gate](Request) -> asio::awaitable<Response> {
    co_return event_stream([gate](StreamWriter& writer) -> Produced {
      co_await writer.write("data: one\n\n");
      co_await gate.pass();
      co_await writer.write("data: two\n\n");
      co_return std::expected<void, std::string>{};
    });
  };
}

// "first", then waits at the gate; tells `gone` when its client leaves.
Handler held_stream(Gate gate, Signal gone) {
  return [gate, gone](Request) -> asio::awaitable<Response> {
    co_return event_stream([gate, gone](StreamWriter& writer) mutable -> Produced {
      writer.on_client_gone([gone]() mutable { gone.set(); });
      co_await writer.write("first");
      co_await gate.pass();
      co_await writer.write("late");
      co_return std::expected<void, std::string>{};
    });
  };
}

// Passes an upstream event stream on piece by piece, the way the office chat
// proxy does: the client leaving cancels the upstream transfer.
Handler proxy_to(HttpClient& client, std::string upstream) {
  return [&client, upstream](Request) -> asio::awaitable<Response> {
    auto opened = co_await client.open(get(upstream));
    if (!opened) co_return text_reply(http::status::bad_gateway, opened.error().text);
    auto source = std::make_shared<HttpStream>(std::move(*opened));
    co_return event_stream([source](StreamWriter& writer) -> Produced {
      writer.on_client_gone([source] { source->cancel(); });
      for (;;) {
        auto piece = co_await source->next();
        if (!piece) co_return std::unexpected(piece.error().text);
        if (!*piece) co_return std::expected<void, std::string>{};
        if (!co_await writer.write(**piece)) co_return std::expected<void, std::string>{};
      }
    });
  };
}

// Reads pieces until `expected` has arrived whole.
std::string read_until(util::Runtime& runtime, HttpStream& stream, std::string_view expected) {
  std::string received;
  while (received.size() < expected.size()) {
    auto piece = run(runtime, stream.next());
    if (!piece || !*piece) break;
    received += **piece;
  }
  return received;
}

}  // namespace

// Each piece reaches the client while the producer is still at work: the
// first event arrives before the second one exists, directly and through a
// proxy that streams an upstream body on.
TEST(HttpStreaming, DeliversEachPieceBeforeTheProducerFinishes) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  struct Case {
    const char* name;
    bool via_proxy;
  };
  for (const Case c : {Case{"direct", false}, Case{"through a proxy", true}}) {
    Gate gate;
    Router upstream_routes;
    upstream_routes.add(http::verb::get, "/events", two_events(gate));
    TestServer upstream(runtime, std::move(upstream_routes));
    Router proxy_routes;
    proxy_routes.add(http::verb::get, "/proxy", proxy_to(client, upstream.url("/events")));
    TestServer proxy(runtime, std::move(proxy_routes));

    auto stream = run(runtime, client.open(get(c.via_proxy ? proxy.url("/proxy") : upstream.url("/events"))));
    ASSERT_TRUE(stream) << c.name << ": " << stream.error().text;
    EXPECT_EQ(stream->status(), 200) << c.name;
    EXPECT_EQ(stream->headers().get("Content-Type"), "text/event-stream") << c.name;
    EXPECT_EQ(read_until(runtime, *stream, "data: one\n\n"), "data: one\n\n") << c.name;
    gate.open();
    EXPECT_EQ(read_until(runtime, *stream, "data: two\n\n"), "data: two\n\n") << c.name;
    auto end = run(runtime, stream->next());
    ASSERT_TRUE(end) << c.name << ": " << end.error().text;
    EXPECT_FALSE(*end) << c.name;
  }
}

// A client that stops reading holds the producer back (its writes wait)
// instead of piling the body up in memory; afterwards every byte arrives once,
// in order.
TEST(HttpStreaming, ASlowReaderHoldsTheProducerBack) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  constexpr std::size_t piece_size = 64 * 1024;
  constexpr std::size_t pieces = 1024;  // 64 MiB, far beyond every buffer on the way
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  Router routes;
  routes.add(http::verb::get, "/flood", [written](Request) -> asio::awaitable<Response> {
    co_return event_stream([written](StreamWriter& writer) -> Produced {
      std::string piece(piece_size, '\0');
      for (std::size_t i = 0; i < pieces; ++i) {
        std::fill(piece.begin(), piece.end(), static_cast<char>(i % 251));
        if (!co_await writer.write(piece)) co_return std::expected<void, std::string>{};
        *written += piece.size();
      }
      co_return std::expected<void, std::string>{};
    });
  });
  TestServer server(runtime, std::move(routes));

  auto stream = run(runtime, client.open(get(server.url("/flood")), StreamOptions{.max_buffered = piece_size}));
  ASSERT_TRUE(stream) << stream.error().text;
  auto first = run(runtime, stream->next());
  ASSERT_TRUE(first && *first);
  // Wait for the producer to stall: a bounded pipeline stalls at its buffers,
  // an unbounded one only once it has swallowed the whole body.
  std::size_t stalled_at = 0;
  for (int round = 0; round < 100; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t now = written->load();
    if (now == stalled_at) break;
    stalled_at = now;
  }
  EXPECT_LT(stalled_at, piece_size * pieces);

  std::size_t offset = 0;
  bool in_order = true;
  auto check = [&](std::string_view bytes) {
    for (char byte : bytes) {
      in_order = in_order && byte == static_cast<char>((offset / piece_size) % 251);
      ++offset;
    }
  };
  check(**first);
  for (;;) {
    auto piece = run(runtime, stream->next());
    ASSERT_TRUE(piece) << piece.error().text;
    if (!*piece) break;
    check(**piece);
  }
  EXPECT_EQ(offset, piece_size * pieces);
  EXPECT_TRUE(in_order);
}

// Dropping a stream ends the transfer: the server sees its client leave,
// also when it sits behind a proxy and is waiting for its next piece.
TEST(HttpStreaming, DroppingTheStreamStopsTheUpstream) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  struct Case {
    const char* name;
    bool via_proxy;
  };
  for (const Case c : {Case{"direct", false}, Case{"through a proxy", true}}) {
    Gate gate;
    Signal gone;
    Router upstream_routes;
    upstream_routes.add(http::verb::get, "/hold", held_stream(gate, gone));
    TestServer upstream(runtime, std::move(upstream_routes));
    Router proxy_routes;
    proxy_routes.add(http::verb::get, "/proxy", proxy_to(client, upstream.url("/hold")));
    TestServer proxy(runtime, std::move(proxy_routes));
    {
      auto stream = run(runtime, client.open(get(c.via_proxy ? proxy.url("/proxy") : upstream.url("/hold"))));
      ASSERT_TRUE(stream) << c.name << ": " << stream.error().text;
      EXPECT_EQ(read_until(runtime, *stream, "first"), "first") << c.name;
    }
    EXPECT_TRUE(gone.wait()) << c.name;
    gate.open();
  }
}

// A producer that fails ends the reply without its proper end, so the
// client cannot take a truncated body for a whole one.
TEST(HttpStreaming, AFailingProducerCutsTheReplyOff) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  Router routes;
  routes.add(http::verb::get, "/broken", [](Request) -> asio::awaitable<Response> {
    co_return event_stream([](StreamWriter& writer) -> Produced {
      co_await writer.write("partial");
      co_return std::unexpected(std::string("upstream broke"));
    });
  });
  TestServer server(runtime, std::move(routes));
  auto stream = run(runtime, client.open(get(server.url("/broken"))));
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ(read_until(runtime, *stream, "partial"), "partial");
  auto rest = run(runtime, stream->next());
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, HttpErrorKind::connect) << rest.error().text;
  EXPECT_EQ(rest.error().status, 200);
}

// stop() ends serving and closes what is open: an idle kept-alive
// connection, and a streaming reply whose producer is waiting.
TEST(HttpStreaming, StopClosesOpenConnections) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  Gate gate;
  Signal gone;
  Router routes;
  routes.add(http::verb::get, "/hold", held_stream(gate, gone));
  routes.add(http::verb::get, "/ping",
             [](Request) -> asio::awaitable<Response> { co_return text_reply(http::status::ok, "pong"); });
  TestServer server(runtime, std::move(routes));

  RawConnection idle(server.port());
  idle.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.read_reply().find("pong"), std::string::npos);
  auto stream = run(runtime, client.open(get(server.url("/hold"))));
  ASSERT_TRUE(stream) << stream.error().text;
  ASSERT_EQ(read_until(runtime, *stream, "first"), "first");

  auto served = server.stop();
  EXPECT_TRUE(served) << served.error();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(gone.wait());
  auto rest = run(runtime, stream->next());
  EXPECT_FALSE(rest);
  EXPECT_FALSE(RawConnection(server.port()).connected());
  gate.open();
}

// A streamed reply of a known length goes out unframed with its
// Content-Length, so the client can tell how far it has come; a producer
// that falls short breaks the reply off, and one that runs over is held to
// the length it announced.
TEST(HttpStreaming, AnAnnouncedLengthIsSentAndKept) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  struct Case {
    const char* name;
    std::uint64_t announced;
    std::vector<std::string> pieces;
    std::string received;
    bool whole;             // the client reads the body to its end
    bool every_write_taken; // the producer's writes all answered true
  } cases[] = {
      {"kept", 10, {"hello", "world"}, "helloworld", true, true},
      {"short", 10, {"hello"}, "hello", false, true},
      {"over", 5, {"hello", "world"}, "hello", true, false},
  };
  for (const auto& c : cases) {
    // The producer may still be writing after the client has read the
    // announced bytes: its verdict is awaited, not sampled.
    auto taken = std::make_shared<std::promise<bool>>();
    auto verdict = taken->get_future();
    Router routes;
    routes.add(http::verb::get, "/sized", [&c, taken](Request) -> asio::awaitable<Response> {
      Response response;
      response.stream_length = c.announced;
      response.stream = [&c, taken](StreamWriter& writer) -> Produced {
        bool all = true;
        for (const auto& piece : c.pieces)
          if (!co_await writer.write(piece)) all = false;
        taken->set_value(all);
        co_return std::expected<void, std::string>{};
      };
      co_return response;
    });
    TestServer server(runtime, std::move(routes));
    auto stream = run(runtime, client.open(get(server.url("/sized"))));
    ASSERT_TRUE(stream) << c.name << ": " << stream.error().text;
    EXPECT_EQ(stream->head().content_length(), c.announced) << c.name;
    EXPECT_FALSE(stream->headers().get("Transfer-Encoding")) << c.name;
    std::string received;
    bool whole = false;
    for (;;) {
      auto piece = run(runtime, stream->next());
      if (!piece) break;
      if (!*piece) {
        whole = true;
        break;
      }
      received += **piece;
    }
    EXPECT_EQ(received, c.received) << c.name;
    EXPECT_EQ(whole, c.whole) << c.name;
    ASSERT_EQ(verdict.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_EQ(verdict.get(), c.every_write_taken) << c.name;
  }
}
