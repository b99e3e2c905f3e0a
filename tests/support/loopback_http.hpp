#pragma once
// A small HTTP/1.1 server on 127.0.0.1 and a port of the system's choosing, for tests of code
// that fetches: each route answers a fixed status and body, with or without Content-Length.
// One connection at a time, one request per connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brimlow::test {

class LoopbackHttpServer {
 public:
  struct Route {
    int status = 200;
    std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
    bool content_length = true;  // false: the body ends with the connection
    std::string location;        // sent as a Location header when not empty
    bool drip = false;           // the answer goes out a byte every 250 ms until the client leaves
    std::string raw;             // when not empty: these bytes are the whole answer, head and all
    bool reset = false;          // the connection is reset once the request is in, unanswered
  };

  LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool running() const { return port_ != 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  void set(const std::string& path, int status, std::string body, bool content_length = true) {
    set(path, Route{status, std::make_shared<const std::string>(std::move(body)), content_length});
  }

  // The request lines and headers received so far, one string per request.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd pfd{client, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
    Route route{404, std::make_shared<const std::string>("not here"), true};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    if (route.reset) {
      const linger abort{1, 0};  // closing now sends a reset
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return;
    }
    if (!route.raw.empty()) {
      (void)send_all(client, route.raw.data(), route.raw.size());
      ::shutdown(client, SHUT_WR);
      return;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\n";
    if (route.content_length) {
      reply += "Content-Length: " + std::to_string(route.body->size()) + "\r\n";
    }
    if (!route.location.empty()) reply += "Location: " + route.location + "\r\n";
    reply += "Connection: close\r\n\r\n";
    if (route.drip) {
      reply += *route.body;
      for (const char byte : reply) {
        if (stop_ || !send_all(client, &byte, 1)) return;
        pollfd pfd{client, POLLIN, 0};
        (void)::poll(&pfd, 1, 250);  // paces the answer; a client that left ends the next send
      }
      return;
    }
    if (!send_all(client, reply.data(), reply.size())) return;
    (void)send_all(client, route.body->data(), route.body->size());
    ::shutdown(client, SHUT_WR);
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
};

}  // namespace brimlow::test
