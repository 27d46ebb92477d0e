// The maker's push service as the background page meets it: a WebSocket whose
// first frame is {"cmd":"connect","data":{"ws_id"}}, which records every frame
// the page sends (pings, replies) and delivers what a test injects.
// Everything runs on the site's thread; the control calls come from there too.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_site.hpp"
#include "util/json.hpp"

namespace kestro::fakes {

class FakePush {
 public:
  // Serves the socket on `path` of `site`; `admit` sees each upgrade request.
  void attach(FakeSite& site, std::string path, std::function<bool(const net::Request&)> admit);

  // Sends `text` to the connection `ws_id` (every open one when empty), as a
  // binary frame when asked. Gives how many connections it went to.
  int send(const std::string& text, bool binary, const std::string& ws_id = "");
  int close(int code, const std::string& reason);

  // {connections: [{ws_id, query, open}], frames: [{ws_id, text, binary}]}
  util::Json snapshot() const;
  void reset_frames();

 private:
  struct Outgoing {
    std::string text;
    bool binary = false;
    bool close = false;
    int code = 1000;
  };
  struct Connection {
    std::string id;
    std::string query;
    std::shared_ptr<WebSocket> ws;
    bool open = true;
    bool writing = false;
    std::deque<Outgoing> queue;
  };

  asio::awaitable<void> serve(net::Request request, std::shared_ptr<WebSocket> ws);
  void enqueue(const std::shared_ptr<Connection>& connection, Outgoing outgoing);
  asio::awaitable<void> drain(std::shared_ptr<Connection> connection);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  util::Json frames_ = util::Json::array();
  int next_id_ = 1;
};

}  // namespace kestro::fakes
