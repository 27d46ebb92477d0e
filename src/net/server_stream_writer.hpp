// The StreamWriter of a connection's streamed reply. The producer and the
// watcher that notices a client leaving run side by side, so both run on the
// strand the reply was started on (the executor given here).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "net/http_message.hpp"
#include "net/server_connection.hpp"

namespace kestro::net::detail {

// What the watcher shares with its writer. Touched only on the reply's strand.
struct StreamWatch {
  bool watching = false;
  bool gone = false;
  std::function<void()> on_gone;

  void mark_gone() {
    if (gone) return;
    gone = true;
    if (auto callback = std::move(on_gone)) callback();
  }
};

class ConnectionStreamWriter final : public StreamWriter {
 public:
  ConnectionStreamWriter(asio::any_io_executor strand, std::shared_ptr<Connection> connection, bool chunked,
                         std::chrono::milliseconds write_timeout, std::optional<std::uint64_t> length)
      : strand_(std::move(strand)),
        connection_(std::move(connection)),
        chunked_(chunked),
        write_timeout_(write_timeout),
        length_(length),
        watch_(std::make_shared<StreamWatch>()) {}

  asio::awaitable<bool> write(std::string_view piece) override;

  // Whether the body came out at exactly the announced length.
  bool length_kept() const { return !length_ || (!overrun_ && written_ == *length_); }

  bool client_gone() const override { return watch_->gone; }
  void on_client_gone(std::function<void()> callback) override;

  // Notices a client that closes while the producer waits for its next piece:
  // the socket turns readable with nothing to read.
  void start_watching() {
    watch_->watching = true;
    arm();
  }
  void stop_watching();

 private:
  void arm();

  asio::any_io_executor strand_;
  std::shared_ptr<Connection> connection_;
  bool chunked_;
  std::chrono::milliseconds write_timeout_;
  std::optional<std::uint64_t> length_;
  std::shared_ptr<StreamWatch> watch_;
  std::uint64_t written_ = 0;
  bool overrun_ = false;
};

}  // namespace kestro::net::detail
