#pragma once
// A share server on a loopback port of its own, for the tests: it answers the upload protocol
// the way a well-behaved server does, records every request, and lets a test script the next
// answers of any route (statuses, bodies, headers, streamed bodies, an answer that never comes).

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimlow::share::test {

struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool streamed = false;        // sent without a declared length
  bool stall = false;           // never answers (until release_stalls or the server stops)
  std::function<void()> first;  // runs before the answer goes out
};

struct Recorded {
  std::string method;
  std::string target;  // as sent, before any decoding
  httplib::Headers headers;
  std::size_t body_size = 0;
  std::string body;  // kept only below 4 KiB

  std::optional<std::string> header(const std::string& name) const;
};

class ShareServer {
 public:
  ShareServer();
  ~ShareServer();
  ShareServer(const ShareServer&) = delete;
  ShareServer& operator=(const ShareServer&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& address() const { return address_; }
  int port() const { return port_; }

  // Routes: "limits", "register", "init", "chunk", "complete", "delete", "other" (any path).
  // Scripted answers are used up in order, before the route answers normally again.
  void script(const std::string& route, std::vector<Scripted> answers);
  // What the complete answer says; "{base}" is replaced by the server's address.
  void set_share_url(std::string url);
  void set_limits(std::string json);
  void set_install_id(std::string id);

  // Stalled answers go out (as a 500) now, and later ones do not stall.
  void release_stalls();

  std::vector<Recorded> requests();
  std::vector<Recorded> requests_to(const std::string& route);
  // The bytes the chunks brought, joined in index order.
  std::string uploaded_bytes();

 private:
  std::optional<Scripted> take_script(const std::string& route);
  void answer(const std::string& route, const httplib::Request& req, httplib::Response& res,
              const std::function<void(httplib::Response&)>& normal);
  void route(const std::string& name, const std::string& method, const std::string& pattern,
             std::function<void(const httplib::Request&, httplib::Response&)> normal);

  httplib::Server server_;
  std::thread thread_;
  std::string address_;
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;  // or the stalls are released
  std::map<std::string, std::deque<Scripted>> scripts_;
  std::vector<std::pair<std::string, Recorded>> requests_;
  std::map<unsigned long, std::string> chunks_;
  std::string share_url_ = "{base}/s/m1";
  std::string limits_ =
      R"({"maxFileBytes":26214400,"chunkBytes":262144,"acceptedMimes":["image/png","video/mp4"],"retentionDays":7})";
  std::string install_id_ = "install-1";
  std::uint64_t last_size_ = 0;
};

}  // namespace brimlow::share::test
