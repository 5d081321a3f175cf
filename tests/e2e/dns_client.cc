#include "e2e/dns_client.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace hushgate::e2e {
namespace {

class Socket {
 public:
  explicit Socket(int type) : fd_(socket(AF_INET, type, 0)) {
    timeval tv{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool Connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool readFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) {
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<dnswire::Bytes> ExchangeUDP(int port, dnswire::View query) {
  Socket s(SOCK_DGRAM);
  if (!s.Connect(port) || send(s.fd(), query.data(), query.size(), 0) < 0) {
    return std::nullopt;
  }
  dnswire::Bytes buf(65535);
  const ssize_t n = recv(s.fd(), buf.data(), buf.size(), 0);
  if (n < 0) {
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::vector<dnswire::Bytes> ExchangeTCP(int port, const std::vector<dnswire::Bytes>& queries) {
  std::vector<dnswire::Bytes> answers;
  Socket s(SOCK_STREAM);
  if (!s.Connect(port)) {
    return answers;
  }
  for (const dnswire::Bytes& q : queries) {
    dnswire::Bytes framed = {static_cast<std::uint8_t>(q.size() >> 8),
                             static_cast<std::uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    if (write(s.fd(), framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) {
      break;
    }
    std::uint8_t len[2];
    if (!readFull(s.fd(), len, 2)) {
      break;
    }
    dnswire::Bytes a(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (!readFull(s.fd(), a.data(), a.size())) {
      break;
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

}  // namespace hushgate::e2e
