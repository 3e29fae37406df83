#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for tests. Header-only, so that it
// stays out of the libraries. Every loop in it is bounded in time: reads,
// writes and pauses give up after a few seconds, and the destructor stops
// all threads within a fraction of a second.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace valmor::net::http::testing {

// The few socket calls that differ between BSD sockets and Winsock.
namespace sockets {
#ifdef _WIN32
using Socket = SOCKET;
inline int Poll(pollfd* p, int timeout_ms) { return ::WSAPoll(p, 1, timeout_ms); }
inline void Close(Socket s) { ::closesocket(s); }
inline bool Valid(Socket s) { return s != INVALID_SOCKET; }
inline bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
// Writes never wait in send(): the wait is the bounded poll before it.
inline void SetNonBlocking(Socket s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}
inline ssize_t Send(Socket s, std::string_view data) {
  return ::send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
}
inline ssize_t Recv(Socket s, char* buffer, size_t size) {
  return ::recv(s, buffer, static_cast<int>(size), 0);
}
struct Library {
  Library() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Library() { ::WSACleanup(); }
};
#else
using Socket = int;
inline int Poll(pollfd* p, int timeout_ms) { return ::poll(p, 1, timeout_ms); }
inline void Close(Socket s) { ::close(s); }
inline bool Valid(Socket s) { return s >= 0; }
inline bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
inline void SetNonBlocking(Socket) {}
inline ssize_t Send(Socket s, std::string_view data) {
  return ::send(s, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
inline ssize_t Recv(Socket s, char* buffer, size_t size) { return ::recv(s, buffer, size, 0); }
struct Library {};
#endif
}  // namespace sockets

struct ServerRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on

  // The first header of that name, without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Wait before writing anything.
  std::chrono::milliseconds delay{0};
  // Write only this many bytes of the answer (head and body), then reset the
  // connection.
  std::optional<size_t> reset_after{};
  // Send no Content-Length: the body ends when the connection closes.
  bool close_delimited = false;
};

using Handler = std::function<Reply(const ServerRequest&)>;

class Server {
 public:
  explicit Server(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                 sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    sockets::Close(listen_fd_);
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<ServerRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSlice = std::chrono::milliseconds(20);
  static constexpr auto kIoLimit = std::chrono::seconds(10);
  static constexpr int kMaxConnections = 64;

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (sockets::Poll(&p, static_cast<int>(kSlice.count())) <= 0) continue;
      const sockets::Socket fd = ::accept(listen_fd_, nullptr, nullptr);
      if (!sockets::Valid(fd)) continue;
      if (connections_ >= kMaxConnections) {
        sockets::Close(fd);
        continue;
      }
      sockets::SetNonBlocking(fd);
      const int ordinal = ++connections_;
      workers_.emplace_back([this, fd, ordinal] { Serve(fd, ordinal); });
    }
  }

  // Waits until fd is ready for events; false on stop, time-out or error.
  bool Wait(sockets::Socket fd, short events, Clock::time_point deadline) {
    while (!stop_ && Clock::now() < deadline) {
      pollfd p{fd, events, 0};
      const int n = sockets::Poll(&p, static_cast<int>(kSlice.count()));
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  // Reads one request; false when the peer is gone or the time is up.
  bool ReadRequest(sockets::Socket fd, std::string& buffer, ServerRequest& req) {
    const auto deadline = Clock::now() + kIoLimit;
    std::array<char, 65536> chunk;
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Wait(fd, POLLIN, deadline)) return false;
      const ssize_t n = sockets::Recv(fd, chunk.data(), chunk.size());
      if (n < 0 && sockets::WouldBlock()) continue;
      if (n <= 0) return false;
      buffer.append(chunk.data(), static_cast<size_t>(n));
    }
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') v++;
      req.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    const size_t length = std::stoul(req.Header("Content-Length").value_or("0"));
    // libcurl asks before a body over a megabyte, and would otherwise wait
    // a second for the answer.
    if (req.Header("Expect") == "100-continue" && buffer.size() < length &&
        !WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    while (buffer.size() < length) {
      if (!Wait(fd, POLLIN, deadline)) return false;
      const ssize_t n = sockets::Recv(fd, chunk.data(), chunk.size());
      if (n < 0 && sockets::WouldBlock()) continue;
      if (n <= 0) return false;
      buffer.append(chunk.data(), static_cast<size_t>(n));
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
  }

  bool WriteAll(sockets::Socket fd, std::string_view data) {
    const auto deadline = Clock::now() + kIoLimit;
    while (!data.empty()) {
      if (!Wait(fd, POLLOUT, deadline)) return false;
      const ssize_t n = sockets::Send(fd, data);
      if (n < 0 && sockets::WouldBlock()) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static std::string Render(const Reply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.close_delimited) {
      out += "Connection: close\r\n";
    } else {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "\r\n";
    out += reply.body;
    return out;
  }

  void Serve(sockets::Socket fd, int ordinal) {
    std::string buffer;
    for (int served = 0; served < 100 && !stop_; served++) {
      ServerRequest req;
      req.connection = ordinal;
      if (!ReadRequest(fd, buffer, req)) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      const Reply reply = handler_(req);
      const auto wake = Clock::now() + reply.delay;
      while (!stop_ && Clock::now() < wake)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::string out = Render(reply);
      if (reply.reset_after) {
        WriteAll(fd, std::string_view(out).substr(0, *reply.reset_after));
        // A zero linger time turns close into a reset.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
        break;
      }
      if (!WriteAll(fd, out) || reply.close_delimited) break;
    }
    sockets::Close(fd);
  }

  [[maybe_unused]] sockets::Library library_;  // first constructed, last destroyed
  Handler handler_;
  sockets::Socket listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor and, after it ends, the destructor
  mutable std::mutex mu_;
  std::vector<ServerRequest> requests_;
};

// data as a gzip stream of stored (uncompressed) deflate blocks: a valid
// Content-Encoding: gzip body without a compression library.
inline std::string Gzip(std::string_view data) {
  std::array<uint32_t, 256> table;
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) crc = table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;

  auto le32 = [](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t pos = 0;
  do {
    const size_t n = std::min<size_t>(65535, data.size() - pos);
    const bool last = pos + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  le32(out, crc);
  le32(out, static_cast<uint32_t>(data.size()));
  return out;
}

}  // namespace valmor::net::http::testing
