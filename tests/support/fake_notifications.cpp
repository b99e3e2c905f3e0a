/*
 * Runs a notification service on its own thread and main context. The constructor starts run() and
 * waits until the bus name is owned or setup has failed. Each Notify call records its body under
 * the mutex. The call is then either answered later by a timeout on the service's context, or held
 * until shutdown. The destructor stops the loop and joins the thread.
 */
#include "support/fake_notifications.hpp"

#include "support/test_servers.hpp"

namespace brimlow::test {

namespace {

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
    <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
    <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
    <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
    <arg name="id" type="u" direction="out"/>
  </method>
</interface></node>)";

}  // namespace

FakeNotifications::FakeNotifications(const std::string& bus_address,
                                     std::optional<std::chrono::milliseconds> answer_after)
    : answer_after_(answer_after) {
  thread_ = std::thread([this, bus_address] { run(bus_address); });
  // Returns once the name is owned, or once run() has given up because the connection or interface
  // could not be set up.
  wait_until([this] { return owned_.load() || finished_.load(); });
}

FakeNotifications::~FakeNotifications() {
  // loop_ is set only once run() has reached its loop. finished_ covers the failed setup, where no
  // loop is made.
  wait_until([this] { return loop_ != nullptr || finished_.load(); });
  if (GMainLoop* loop = loop_.load()) g_main_loop_quit(loop);
  thread_.join();
}

std::vector<std::string> FakeNotifications::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

void FakeNotifications::take(GDBusMethodInvocation* invocation, GVariant* parameters) {
  const gchar* body = nullptr;
  // Child 4 of the Notify arguments is the body. "&s" borrows the string from `parameters`, so it
  // is copied before the handler returns.
  g_variant_get_child(parameters, 4, "&s", &body);
  std::lock_guard lock(mutex_);
  bodies_.emplace_back(body ? body : "");
  if (!answer_after_) {
    // Held without a reply, so the caller's own time limit ends the call.
    unanswered_.push_back(invocation);
    return;
  }
  // The timeout is attached to this service's context, so the reply is sent from its thread. It
  // fires once, since the callback returns G_SOURCE_REMOVE.
  GSource* later = g_timeout_source_new(static_cast<guint>(answer_after_->count()));
  g_source_set_callback(
      later,
      [](gpointer held) -> gboolean {
        // Every delayed Notify is answered with id 1.
        g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(held),
                                              g_variant_new("(u)", 1u));
        return G_SOURCE_REMOVE;
      },
      invocation, nullptr);
  g_source_attach(later, context_);
  g_source_unref(later);
}

void FakeNotifications::run(const std::string& address) {
  // Pushed as thread default so the connection's and name ownership's callbacks dispatch here, not
  // on the test's main context.
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  // A separate bus connection that authenticates as a client and registers with the bus, so this
  // service has its own unique name.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
  // Only method calls are handled; the interface declares no properties.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, GDBusMethodInvocation* invocation,
         gpointer self) { static_cast<FakeNotifications*>(self)->take(invocation, parameters); },
      nullptr,
      nullptr,
      {}};
  // On failure nothing is registered, and only cleanup runs before finished_ releases the waits.
  if (connection && node) {
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    const guint owner = g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakeNotifications*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    loop_ = loop;
    g_main_loop_run(loop);
    // Held invocations are released after the loop has stopped, so no reply is sent for them.
    g_bus_unown_name(owner);
    for (GDBusMethodInvocation* invocation : unanswered_) g_object_unref(invocation);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_main_loop_unref(loop);
  }
  if (node) g_dbus_node_info_unref(node);
  if (connection) g_object_unref(connection);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
  finished_ = true;
}

}  // namespace brimlow::test
