#pragma once
// Another process's connection to the X server. The server can end a client's connection at
// once; every request it makes afterwards fails. An external screen grab ended that way takes
// no further picture, where a signal would still let it take the one it is waiting to take.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace brimlow::platform {

class XClient {
 public:
  virtual ~XClient() = default;
  // Asks the server to end the client's connection. Does not wait for the server's answer:
  // the request is sent, and the server handles it before anything this process sends later.
  virtual std::expected<void, std::string> end() = 0;
};

// The connection process `pid` holds to `display`, found through the server's X-Resource
// extension (which knows the pid of each local client). An error when the server has no such
// extension or no connection of that process.
std::expected<std::unique_ptr<XClient>, std::string> find_x_client(const std::string& display,
                                                                   pid_t pid);

}  // namespace brimlow::platform
