/*
 * Runs a fake site on a loopback socket and checks how a streamed answer ends, once with a client
 * that reads it all and once with a client that hangs up early. The route handler returns a
 * response whose stream callback writes the pieces, counts them and last of all fulfils a promise,
 * on which the test waits. Both tests declare the stream before the site, so it outlives the site
 * that runs its callback.
 */
#include "fakes/fake_site.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>

#include "net/replies.hpp"

namespace kestro::fakes {
namespace {

namespace http = boost::beast::http;

// A stream that sends pieces with pauses, and notes whether its client left.
struct SlowStream {
  std::atomic<int> written{0};
  // Holds the verdict of one run. A promise can be set just once, so a second request served from
  // the same object would throw.
  std::promise<bool> gone;

  net::Response reply(int pieces) {
    net::Response response;
    response.headers.set("Content-Type", "text/event-stream");
    response.stream = [this, pieces](net::StreamWriter& writer) -> asio::awaitable<std::expected<void, std::string>> {
      bool noticed = false;
      writer.on_client_gone([&noticed] { noticed = true; });
      for (int i = 0; i < pieces; ++i) {
        if (!co_await writer.write("data: " + std::to_string(i) + "\n\n")) break;
        ++written;
        // The pause makes a full run of 100000 pieces last over 2000 seconds, so an end within the
        // 30 seconds the test waits means that the loop broke off.
        co_await pause_for(std::chrono::milliseconds(20));
      }
      gone.set_value(noticed || writer.client_gone());
      co_return std::expected<void, std::string>{};
    };
    return response;
  }
};

struct Client {
  asio::io_context io;
  net::tcp::socket socket{io};
  explicit Client(std::uint16_t port) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void get(const std::string& target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request);
  }
};

TEST(FakeSite, StreamsChunksToTheEnd) {
  SlowStream stream;
  FakeSite site;
  site.add(net::http::verb::get, "/stream", [&](net::Request, std::vector<std::string>) -> asio::awaitable<net::Response> {
    co_return stream.reply(3);
  });
  ASSERT_TRUE(site.start());
  Client client(site.port());
  client.get("/stream");
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(client.socket, buffer, response);
  EXPECT_EQ(response.body(), "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(response.chunked());
  EXPECT_FALSE(stream.gone.get_future().get());
}

TEST(FakeSite, StopsStreamingWhenTheClientLeaves) {
  SlowStream stream;
  FakeSite site;
  site.add(net::http::verb::get, "/stream", [&](net::Request, std::vector<std::string>) -> asio::awaitable<net::Response> {
    co_return stream.reply(100000);
  });
  ASSERT_TRUE(site.start());
  auto gone = stream.gone.get_future();
  {
    Client client(site.port());
    client.get("/stream");
    // Up to 16 bytes show that the answer has begun. The end of this block then destroys the
    // client and closes its socket while the stream is still running.
    char first[16];
    client.socket.read_some(asio::buffer(first));
  }
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  EXPECT_LT(stream.written.load(), 100000);
}

}  // namespace
}  // namespace kestro::fakes
