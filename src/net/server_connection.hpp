// One connection of the HTTP server and its one deadline.
//
// The connection's coroutine is the only user of the socket and does one
// thing at a time, so it runs on the io_context's own executor without a
// strand: a strand would send every completion through a second queue, and
// its type-erased executor is copied (and allocated) at every suspension.
// Two things reach the connection from other threads, its deadline timer and
// HttpServer::stop(); neither touches the socket object. They end whatever is
// under way with a shutdown(2) of the descriptor, under a lock that the
// coroutine also takes to close it, so they never act on a descriptor that
// has been closed (and perhaps reused).
#pragma once

#include "net/http_message.hpp"  // first: brings Boost.Asio in the order it needs

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace kestro::net::detail {

using error_code = boost::system::error_code;

inline auto checked(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Beast's tcp_stream arms and cancels a timer for every read and write, and
// each cancel is one more completion through the executor; kept-alive
// requests paid that several times over. Here an operation only records when
// it must end, and a single timer per connection is re-armed when it fires
// early or when a nearer deadline comes. A deadline applies while an
// operation is under way, as Beast's did: a handler or a stream producer may
// take as long as it likes between them.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(tcp::socket s)
      : socket(std::move(s)), timer_(socket.get_executor()), descriptor_(socket.native_handle()) {}

  // Used by the connection's coroutine only (and, while a reply streams, by
  // the watcher on that reply's strand).
  tcp::socket socket;
  // The head of the reply being written; kept for the next reply so that a
  // kept-alive connection reuses its storage.
  std::string reply_head;

  // Closes the socket. The coroutine's own ending.
  void shut();

  // The socket was moved out (an upgraded connection) and its new owner is
  // done with the connection: nothing reaches the descriptor from here any more.
  void handed_over();

  // Ends the operation under way, and every later one, from any thread: the
  // server stops.
  void interrupt();

  // The operation that starts now must end by `at`; when it does not, it is
  // ended and its error becomes beast::error::timeout.
  void run_until(Clock::time_point at);
  void run_for(std::chrono::milliseconds limit) { run_until(Clock::now() + limit); }

  // The operation has ended with `ec`: its deadline no longer applies. An
  // operation cut short reports why: the time-out, or the server's stop as
  // an abort, as closing the socket would have.
  error_code ran(error_code ec) {
    deadline_.store(Clock::time_point::max());
    if (!ec) return ec;
    if (timed_out_.load()) return boost::beast::error::timeout;
    if (interrupted_.load()) return asio::error::operation_aborted;
    return ec;
  }

  // Sends all of `buffers` within `limit`. What the socket takes at once
  // (most replies) is sent without a trip through the executor.
  template <class Buffers>
  asio::awaitable<error_code> send(const Buffers& buffers, std::chrono::milliseconds limit) {
    error_code ec;
    const std::size_t total = asio::buffer_size(buffers);
    const std::size_t sent = socket.write_some(buffers, ec);
    if (!ec && sent == total) co_return ec;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(ec ? 0 : sent);
    run_for(limit);
    co_await asio::async_write(socket, rest, checked(ec));
    co_return ran(ec);
  }

 private:
  void arm(Clock::time_point at);  // with mutex_ held
  void expire();                   // with mutex_ held

  std::mutex mutex_;  // guards timer_, open_, and changes of timer_at_
  asio::steady_timer timer_;
  const int descriptor_;
  bool open_ = true;  // descriptor_ is still the socket's
  unsigned arming_ = 0;  // counts the waits, so that only the latest one acts
  // The deadline of the operation under way (max: none). Written by the
  // coroutine, read by the timer; together with timer_at_ it is ordered so
  // that a wait that ends as an operation starts still sees that operation.
  std::atomic<Clock::time_point> deadline_{Clock::time_point::max()};
  std::atomic<Clock::time_point> timer_at_{Clock::time_point::max()};  // when the wait ends; max: no wait
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> interrupted_{false};
};

}  // namespace kestro::net::detail
