// org.freedesktop.Notifications.Notify through GIO's D-Bus client.

#include <gio/gio.h>

#include <cstdint>

#include "platform/notifications/notifications.hpp"

namespace brimlow::platform {

namespace {

// The longest the Notify call may wait for a reply, in milliseconds; past it the call returns an
// error.
constexpr int kTimeoutMs = 2000;
constexpr std::int32_t kExpireDefault = -1;  // the server's own choice

// Takes ownership of `error` and frees it; a null error yields "unknown error".
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<void, std::string> show_desktop_notification(const std::string& app_name,
                                                           const std::string& summary,
                                                           const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_message(error));
  // An empty actions array: the notification offers no buttons.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));  // critical
  // Body text is markup for some servers: escape it, since paths may hold "&" or "<".
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  // Notify's arguments in order: application name, 0 so as to replace no earlier notification,
  // icon name, summary, escaped body, actions, hints, expiry; the reply's single number is
  // dropped.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "dialog-error", summary.c_str(),
                    escaped, &actions, &hints, kExpireDefault),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  // Freed before the reply is checked, so both the failing and the succeeding path release the
  // text and the bus.
  g_free(escaped);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_message(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace brimlow::platform
