/*
 * Finds the X server connection that a given local process holds and wraps it so that connection
 * can be ended. find_x_client opens the display, asks the X-Resource extension for the pid of each
 * client, and, on a match, hands its own connection, the matching client id and the display name
 * to an XcbClient. On each failure path it closes the connection itself.
 */
#include "platform/x_clients/x_clients.hpp"

#include <fmt/format.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <optional>

#include "platform/xcb_display.hpp"
#include "platform/xcb_reply.hpp"

namespace brimlow::platform {
namespace {

class XcbClient final : public XClient {
 public:
  XcbClient(xcb_connection_t* connection, std::uint32_t client, std::string display)
      : connection_(connection), client_(client), display_(std::move(display)) {}
  // Owns the connection that find_x_client opened; copying is deleted so that it is disconnected
  // exactly once.
  ~XcbClient() override { xcb_disconnect(connection_); }
  XcbClient(const XcbClient&) = delete;
  XcbClient& operator=(const XcbClient&) = delete;

  std::expected<void, std::string> end() override {
    xcb_kill_client(connection_, client_);
    // xcb_kill_client only queues the request; the flush sends it, and a result of 0 or less, or a
    // broken connection, means the server was not told.
    if (xcb_flush(connection_) <= 0 || xcb_connection_has_error(connection_)) {
      return std::unexpected(fmt::format("the X display \"{}\" could not be told", display_));
    }
    return {};
  }

 private:
  xcb_connection_t* const connection_;
  const std::uint32_t client_;
  const std::string display_;
};

}  // namespace

std::expected<std::unique_ptr<XClient>, std::string> find_x_client(const std::string& display,
                                                                   pid_t pid) {
  auto opened = open_xcb_display(display);
  if (!opened) return std::unexpected(opened.error());
  xcb_connection_t* c = opened->connection;
  // Each error return after the display is open passes through here, so the connection is not left
  // open.
  auto fail = [&](std::string message) -> std::expected<std::unique_ptr<XClient>, std::string> {
    xcb_disconnect(c);
    return std::unexpected(std::move(message));
  };
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
  if (!extension || !extension->present) {
    return fail(
        fmt::format("the X display \"{}\" does not tell which process a client is", opened->shown));
  }
  // The pid of every client (client 0: all of them).
  const xcb_res_client_id_spec_t every_pid{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto ids = take_reply(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &every_pid), nullptr));
  if (!ids) {
    return fail(fmt::format("the X display \"{}\" did not list its clients", opened->shown));
  }
  std::optional<std::uint32_t> found;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem;
       xcb_res_client_id_value_next(&it)) {
    const auto& [id, length] = *it.data;
    // A pid value is one 32-bit word; other kinds of value are skipped.
    if (!(id.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || length != 4) continue;
    const std::uint32_t* value = xcb_res_client_id_value_value(it.data);
    // The length check above ensures a full 32-bit word is read before it is compared as a pid.
    if (static_cast<pid_t>(*value) == pid) {
      found = id.client;
      break;
    }
  }
  if (!found) {
    return fail(
        fmt::format("process {} has no connection to the X display \"{}\"", pid, opened->shown));
  }
  // From here on the XcbClient owns the connection, so no path through fail may follow.
  return std::unique_ptr<XClient>(new XcbClient(c, *found, opened->shown));
}

}  // namespace brimlow::platform
