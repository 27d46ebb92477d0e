/*
 * Asks a loopback port for its root page over a raw socket and returns the status code from the
 * reply's first bytes. A refused connection, an early close or a reply that is not HTTP gives no
 * value, so a caller can simply try again.
 */
#include "bare_health_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kestro::bench {

std::optional<int> root_status(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Closes the socket on each return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;

  std::string_view request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // send may take only part of the request; the view shrinks to what is left.
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 200" is all it takes.
  std::string head;
  char buffer[256];
  while (head.size() < 12) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (!head.starts_with("HTTP/")) return std::nullopt;
  const auto space = head.find(' ');
  if (space == std::string::npos) return std::nullopt;
  // In "HTTP/1.1 200 OK" the space is at 8, and atoi reads from 9 up to the next space, giving
  // 200.
  return std::atoi(head.c_str() + space + 1);
}

}  // namespace kestro::bench
