/*
 * Runs an HTTP server on a loopback port and its own thread that answers the upload protocol:
 * limits, register, init, chunk, complete, delete, and a 404 catch-all for other GET paths.
 * route() wraps each normal handler so that answer() first records the request and then either
 * uses up the next scripted answer for that route or runs the normal handler. One mutex guards the
 * scripts, the recorded requests, the received chunks and the settable answers. A stalled answer
 * waits on released_ until release_stalls() or the destructor sets stopping_.
 */
#include "share/share_server.hpp"

#include <nlohmann/json.hpp>

namespace brimlow::share::test {

std::optional<std::string> Recorded::header(const std::string& name) const {
  auto it = headers.find(name);  // httplib compares header names without regard to case
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

ShareServer::ShareServer() {
  route("limits", "GET", "/api/upload/limits", [this](const auto&, auto& res) {
    std::lock_guard lock(mutex_);
    res.set_content(limits_, "application/json");
  });
  route("register", "POST", "/api/app/register", [this](const auto&, auto& res) {
    std::lock_guard lock(mutex_);
    res.set_content(nlohmann::json{{"installId", install_id_}}.dump(), "application/json");
  });
  route("init", "POST", "/api/upload/init", [this](const auto& req, auto& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // A body that does not parse yields a discarded value, not an object, so size falls back to 0
    // instead of throwing.
    const std::uint64_t size = body.is_object() ? body.value("size", std::uint64_t{0}) : 0;
    const std::uint64_t chunk = 262144;
    std::lock_guard lock(mutex_);
    last_size_ = size;
    // Each init starts a fresh upload, so uploaded_bytes() holds only the chunks sent after the
    // latest init.
    chunks_.clear();
    // totalChunks is a ceiling division held at 1 or more: 600000 bytes give (600000 + 262143) /
    // 262144 = 3 chunks, and 0 bytes give 0, raised to 1.
    res.set_content(
        nlohmann::json{{"uploadId", "up-1"},
                       {"chunkBytes", chunk},
                       {"totalChunks", std::max<std::uint64_t>(1, (size + chunk - 1) / chunk)},
                       {"uploadToken", "upload-token"},
                       {"expiresAt", "2099-01-01T00:00:00Z"}}
            .dump(),
        "application/json");
  });
  route("chunk", "PUT", R"(/api/upload/(.+)/chunks/(\d+))", [this](const auto& req, auto& res) {
    std::lock_guard lock(mutex_);
    // Keyed by the numeric index capture, so a repeated index overwrites earlier bytes and chunks
    // sent out of order still join in index order.
    chunks_[std::stoul(req.matches[2])] = req.body;
    res.set_content("{}", "application/json");
  });
  route("complete", "POST", R"(/api/upload/(.+)/complete)", [this](const auto&, auto& res) {
    std::lock_guard lock(mutex_);
    std::string url = share_url_;
    if (auto at = url.find("{base}"); at != std::string::npos) url.replace(at, 6, address_);
    res.set_content(nlohmann::json{{"id", "m1"},
                                   {"shareUrl", url},
                                   {"deleteToken", "delete-token-1"},
                                   {"expiresAt", "2099-01-01T00:00:00Z"},
                                   {"kind", "image"},
                                   {"mime", "image/png"},
                                   {"size", last_size_}}
                        .dump(),
                    "application/json");
  });
  route("delete", "DELETE", R"(/api/media/(.+))", [](const auto&, auto& res) { res.status = 204; });
  route("other", "GET", R"(/.*)", [](const auto&, auto& res) { res.status = 404; });

  server_.set_tcp_nodelay(true);
  // A port chosen at bind time lets several servers run at once; address_ is set before the thread
  // starts, so address() is ready once the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  address_ = "http://127.0.0.1:" + std::to_string(port_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a server that runs: wait for it, so that a short test cannot end first.
  while (!server_.is_running()) std::this_thread::yield();
}

ShareServer::~ShareServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopping_ and waking released_ before stop() lets any stalled handler return, so the
    // listener thread can end and join does not hang.
    stopping_ = true;
  }
  released_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void ShareServer::route(const std::string& name, const std::string& method,
                        const std::string& pattern,
                        std::function<void(const httplib::Request&, httplib::Response&)> normal) {
  // name and normal are captured by value because the handler outlives this call.
  auto handler = [this, name, normal](const httplib::Request& req, httplib::Response& res) {
    answer(name, req, res, [&](httplib::Response& r) { normal(req, r); });
  };
  // A method other than these four registers nothing.
  if (method == "GET") server_.Get(pattern, handler);
  if (method == "POST") server_.Post(pattern, handler);
  if (method == "PUT") server_.Put(pattern, handler);
  if (method == "DELETE") server_.Delete(pattern, handler);
}

void ShareServer::answer(const std::string& route, const httplib::Request& req,
                         httplib::Response& res,
                         const std::function<void(httplib::Response&)>& normal) {
  {
    // Recording comes before the script is taken, so stalled and scripted requests appear in
    // requests() too.
    Recorded recorded{req.method, req.target, req.headers, req.body.size(), {}};
    if (req.body.size() < 4096) recorded.body = req.body;
    std::lock_guard lock(mutex_);
    requests_.emplace_back(route, std::move(recorded));
  }
  auto scripted = take_script(route);
  if (!scripted) return normal(res);
  // first runs without the lock held, so it may call script() or release_stalls() on this server.
  if (scripted->first) scripted->first();
  if (scripted->stall) {
    std::unique_lock lock(mutex_);
    // stopping_ never goes back to false, so after a release every later stall answers 500 at
    // once.
    released_.wait(lock, [this] { return stopping_; });
    res.status = 500;
    return;
  }
  res.status = scripted->status;
  for (const auto& [name, value] : scripted->headers) res.set_header(name, value);
  if (scripted->streamed) {
    // The provider owns a copy of the body and sends at most 8192 bytes per call until offset
    // reaches the end: 20000 bytes go out as 8192, 8192, then 3616.
    auto body = std::make_shared<std::string>(scripted->body);
    res.set_chunked_content_provider(
        "application/json", [body](size_t offset, httplib::DataSink& sink) {
          if (offset < body->size()) {
            const size_t piece = std::min<size_t>(8192, body->size() - offset);
            sink.write(body->data() + offset, piece);
          } else {
            sink.done();
          }
          return true;
        });
  } else if (!scripted->body.empty()) {
    // An empty, unstreamed body sends only the status and headers.
    res.set_content(scripted->body, "application/json");
  }
}

std::optional<Scripted> ShareServer::take_script(const std::string& route) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[route];
  if (queue.empty()) return std::nullopt;
  Scripted next = std::move(queue.front());
  queue.pop_front();
  return next;
}

void ShareServer::script(const std::string& route, std::vector<Scripted> answers) {
  std::lock_guard lock(mutex_);
  // Appends, so new answers queue behind any earlier ones not yet used.
  for (auto& answer : answers) scripts_[route].push_back(std::move(answer));
}

void ShareServer::set_share_url(std::string url) {
  std::lock_guard lock(mutex_);
  share_url_ = std::move(url);
}
void ShareServer::set_limits(std::string json) {
  std::lock_guard lock(mutex_);
  limits_ = std::move(json);
}
void ShareServer::set_install_id(std::string id) {
  std::lock_guard lock(mutex_);
  install_id_ = std::move(id);
}

void ShareServer::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
}

std::vector<Recorded> ShareServer::requests() {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> all;
  // Copies under the lock, so a test can read while the server thread keeps recording.
  for (const auto& [route, recorded] : requests_) all.push_back(recorded);
  return all;
}

std::vector<Recorded> ShareServer::requests_to(const std::string& route) {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> matching;
  for (const auto& [name, recorded] : requests_) {
    if (name == route) matching.push_back(recorded);
  }
  return matching;
}

std::string ShareServer::uploaded_bytes() {
  std::lock_guard lock(mutex_);
  std::string joined;
  // The map orders indices numerically, so chunk 10 follows 9, not 1.
  for (const auto& [index, bytes] : chunks_) joined += bytes;
  return joined;
}

}  // namespace brimlow::share::test
