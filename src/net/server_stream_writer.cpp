#include "net/server_stream_writer.hpp"

#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <cerrno>

namespace kestro::net::detail {

asio::awaitable<bool> ConnectionStreamWriter::write(std::string_view piece) {
  if (watch_->gone || overrun_) co_return false;
  if (piece.empty()) co_return true;  // an empty chunk would end the body
  // Bytes past the announced length would be read as the next reply.
  if (length_ && piece.size() > *length_ - written_) {
    overrun_ = true;
    co_return false;
  }
  const asio::const_buffer bytes(piece.data(), piece.size());
  const error_code ec = chunked_ ? co_await connection_->send(http::make_chunk(bytes), write_timeout_)
                                 : co_await connection_->send(bytes, write_timeout_);
  if (ec) {
    spdlog::debug("http server: streamed piece not delivered: {}", ec.message());
    watch_->mark_gone();
    co_return false;
  }
  written_ += piece.size();
  co_return true;
}

void ConnectionStreamWriter::on_client_gone(std::function<void()> callback) {
  if (watch_->gone) {
    callback();
    return;
  }
  watch_->on_gone = std::move(callback);
}

void ConnectionStreamWriter::stop_watching() {
  watch_->on_gone = nullptr;
  if (!watch_->watching) return;
  watch_->watching = false;
  error_code ec;
  connection_->socket.cancel(ec);  // only the watcher's wait is outstanding here
}

void ConnectionStreamWriter::arm() {
  connection_->socket.async_wait(
      tcp::socket::wait_read,
      asio::bind_executor(strand_, [watch = watch_, connection = connection_, this_writer = this](error_code ec) {
        if (!watch->watching) return;  // stopped, or the writer is done
        if (!ec) {
          char byte;
          ssize_t n = ::recv(connection->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) {
            // The client sent more (a pipelined request): it is still there.
            watch->watching = false;
            return;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            this_writer->arm();
            return;
          }
        }
        watch->watching = false;
        watch->mark_gone();
      }));
}

}  // namespace kestro::net::detail
