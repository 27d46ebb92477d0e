/*
 * Keeps a list of WebSocket connections, logs the frames they receive and sends them what the test
 * injects. serve() reads from one socket until it fails, while outgoing text and close requests go
 * through a queue per connection that drain() empties in order. The mutex guards the connection
 * list, the open flags and the frame log; the queues and their `writing` flags have no lock and
 * rely on everything running on the site's thread.
 */
#include "fakes/fake_push.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "util/utf8.hpp"

namespace kestro::fakes {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// The socket handler keeps a bare `this`, so this object must outlive the site's use of the route.
void FakePush::attach(FakeSite& site, std::string path, std::function<bool(const net::Request&)> admit) {
  site.add_socket(std::move(path), std::move(admit),
                  [this](net::Request request, std::shared_ptr<WebSocket> ws) { return serve(std::move(request), ws); });
}

asio::awaitable<void> FakePush::serve(net::Request request, std::shared_ptr<WebSocket> ws) {
  auto connection = std::make_shared<Connection>();
  {
    std::lock_guard lock(mutex_);
    connection->id = "ws-" + std::to_string(next_id_++);
    connection->query = request.query;
    connection->ws = ws;
    connections_.push_back(connection);
  }
  // Queued before the coroutine first suspends, so on the site's thread no injected frame can get
  // ahead of it.
  enqueue(connection, {.text = util::to_json_text(util::Json{{"cmd", "connect"}, {"data", {{"ws_id", connection->id}}}})});
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // An ordinary close by the peer ends the loop here too, as a read error.
    if (ec) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    // Without this the next message would be appended to the one just read.
    buffer.consume(buffer.size());
    std::lock_guard lock(mutex_);
    // A binary frame may hold bytes that are not valid UTF-8, so the text is converted before it
    // goes into JSON.
    frames_.push_back({{"ws_id", connection->id}, {"text", util::lossy_utf8(text)}, {"binary", !ws->got_text()}});
  }
  std::lock_guard lock(mutex_);
  // The entry stays in the list, so snapshot() still shows the ended connection, while send() and
  // close() skip it.
  connection->open = false;
}

void FakePush::enqueue(const std::shared_ptr<Connection>& connection, Outgoing outgoing) {
  // Beast allows one write at a time on a stream. If a drain() is already running, it picks up the
  // new entry; otherwise one is started.
  connection->queue.push_back(std::move(outgoing));
  if (connection->writing) return;
  connection->writing = true;
  asio::co_spawn(connection->ws->get_executor(), drain(connection), asio::detached);
}

asio::awaitable<void> FakePush::drain(std::shared_ptr<Connection> connection) {
  while (!connection->queue.empty()) {
    // Moved into the coroutine's frame, because the text must stay alive until the asynchronous
    // write has finished.
    Outgoing next = std::move(connection->queue.front());
    connection->queue.pop_front();
    error_code ec;
    if (next.close) {
      co_await connection->ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(next.code), next.text),
                                           asio::redirect_error(asio::use_awaitable, ec));
    } else {
      connection->ws->binary(next.binary);
      co_await connection->ws->async_write(asio::buffer(next.text), asio::redirect_error(asio::use_awaitable, ec));
    }
    // After a failed write or close nothing more can be delivered, so the rest of the queue is
    // dropped.
    if (ec) {
      connection->queue.clear();
      break;
    }
  }
  connection->writing = false;
}

int FakePush::send(const std::string& text, bool binary, const std::string& ws_id) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
      if (c->open && (ws_id.empty() || c->id == ws_id)) targets.push_back(c);
  }
  for (auto& c : targets) enqueue(c, {.text = text, .binary = binary});
  // Counts the connections the text was queued for; a write may still fail later.
  return static_cast<int>(targets.size());
}

int FakePush::close(int code, const std::string& reason) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
      if (c->open) targets.push_back(c);
  }
  // The close waits behind frames already queued, so those go out first. The connection counts as
  // open until its read loop ends.
  for (auto& c : targets) enqueue(c, {.text = reason, .close = true, .code = code});
  return static_cast<int>(targets.size());
}

util::Json FakePush::snapshot() const {
  std::lock_guard lock(mutex_);
  util::Json connections = util::Json::array();
  for (const auto& c : connections_) connections.push_back({{"ws_id", c->id}, {"query", c->query}, {"open", c->open}});
  return {{"connections", connections}, {"frames", frames_}};
}

void FakePush::reset_frames() {
  std::lock_guard lock(mutex_);
  frames_ = util::Json::array();
}

}  // namespace kestro::fakes
