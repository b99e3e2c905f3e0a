/*
 * Plays a tray watcher and a tray host for tests. On its own thread it owns the watcher name and
 * records each registered item as "bus/path", announcing it with a signal. It also serves the
 * watcher's properties from that list. From the test's thread, the query methods make blocking
 * calls on the same connection to read an item's properties, its menu layout, or to send a click.
 * The constructor waits until the name is owned, after which connection_ is set for those calls.
 * shown_label turns menu labels with mnemonic underscores into the text a user sees.
 */
#include "support/fake_tray_host.hpp"

#include "support/test_servers.hpp"

namespace brimlow::test {

namespace {

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// Time limit for each blocking call to an item.
constexpr int kCallTimeoutMs = 3000;

// Splits at the first slash, and the path keeps the slash: ":1.42/StatusNotifierItem" gives
// ":1.42" and "/StatusNotifierItem".
std::pair<std::string, std::string> split_item(const std::string& item) {
  const auto slash = item.find('/');
  return {item.substr(0, slash), item.substr(slash)};
}

// Flattens a menu layout (id, properties, children) in pre-order. Depth 0 is the root, which is
// not added. Each child is a variant wrapping another layout.
void read_layout(GVariant* layout, int depth, std::vector<HostMenuEntry>& out) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  if (depth > 0) {
    HostMenuEntry entry;
    entry.dbus_id = id;
    const char* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = shown_label(text);
    const char* type = nullptr;
    entry.separator =
        g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator";
    gboolean flag = TRUE;
    // enabled and visible are set only when the item reports them; otherwise the entry keeps its
    // own defaults.
    if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_lookup(properties, "visible", "b", &flag)) entry.visible = flag;
    out.push_back(std::move(entry));
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    read_layout(inner, depth + 1, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  // The "@" formats gave new references, released here.
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

// An underscore marks the next character as a mnemonic and is dropped, and a doubled underscore
// yields one underscore. For example, "_File" gives "File" and "a__b" gives "a_b"; a trailing lone
// underscore is dropped.
std::string shown_label(const std::string& label) {
  std::string shown;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_') shown += '_';
      // Skips the character after the underscore. It is added only if it is not itself an
      // underscore, which the doubled case has already added.
      ++i;
      if (i < label.size() && label[i] != '_') shown += label[i];
      continue;
    }
    shown += label[i];
  }
  return shown;
}

FakeTrayHost::FakeTrayHost(const std::string& bus_address) {
  thread_ = std::thread([this, bus_address] { run(bus_address); });
  wait_until([this] { return owned_.load() || finished_.load(); });
}

FakeTrayHost::~FakeTrayHost() {
  // loop_ exists only once run() has reached its loop. finished_ covers a failed setup, where no
  // loop is made.
  wait_until([this] { return loop_ != nullptr || finished_.load(); });
  if (GMainLoop* loop = loop_.load()) g_main_loop_quit(loop);
  thread_.join();
}

void FakeTrayHost::run(const std::string& address) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
         const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
         gpointer self) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        if (std::string(method) == "RegisterStatusNotifierItem") {
          // A service that starts with '/' is an object path on the caller's connection, so the
          // caller's unique name is put in front; anything else is kept as given.
          const std::string item =
              service[0] == '/' ? std::string(sender) + service : std::string(service);
          auto* host = static_cast<FakeTrayHost*>(self);
          {
            std::lock_guard lock(host->mutex_);
            host->items_.push_back(item);
          }
          // A null destination broadcasts the signal to every listener.
          g_dbus_connection_emit_signal(
              connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
              "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
        }
        // Every method, including host registration, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
         GError**, gpointer self) -> GVariant* {
        const std::string name = property;
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        // Any other property asked for is answered with the list of registered items.
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& item : static_cast<FakeTrayHost*>(self)->items()) {
          g_variant_builder_add(&builder, "s", item.c_str());
        }
        return g_variant_builder_end(&builder);
      },
      nullptr,
      {}};
  // If the connection or interface fails, only cleanup runs, and finished_ releases the
  // constructor's wait.
  if (connection_ && node) {
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    const guint owner = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakeTrayHost*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    loop_ = loop;
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_main_loop_unref(loop);
  }
  if (node) g_dbus_node_info_unref(node);
  if (connection_) g_object_unref(connection_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  finished_ = true;
}

std::vector<std::string> FakeTrayHost::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<std::map<std::string, std::string>> FakeTrayHost::properties(
    const std::string& item) {
  const auto [bus, path] = split_item(item);
  // Blocks up to kCallTimeoutMs. A failure, a timeout or a reply not shaped (a{sv}) gives nullopt.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return std::nullopt;
  std::map<std::string, std::string> properties;
  GVariantIter* iter = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(a{sv})", &iter);
  while (g_variant_iter_loop(iter, "{&sv}", &key, &value)) {
    // Values are stored in GVariant text form without type annotations, so a string comes back
    // quoted, e.g. 'Active'.
    gchar* printed = g_variant_print(value, FALSE);
    properties[key] = printed;
    g_free(printed);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return properties;
}

std::optional<std::string> FakeTrayHost::menu_path(const std::string& item) {
  const auto [bus, path] = split_item(item);
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The Menu property holds an object path, which g_variant_get_string also reads.
  std::string menu = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return menu;
}

std::optional<std::vector<HostMenuEntry>> FakeTrayHost::menu(const std::string& item) {
  auto path = menu_path(item);
  if (!path) return std::nullopt;
  // Parent id 0 with depth -1 asks for the whole tree from the root, and the empty list asks for
  // all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, split_item(item).first.c_str(), path->c_str(), "com.canonical.dbusmenu",
      "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return std::nullopt;
  // Child 0 of the reply is the revision; child 1 is the root layout.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  std::vector<HostMenuEntry> entries;
  read_layout(layout, 0, entries);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool FakeTrayHost::click(const std::string& item, std::int32_t dbus_id) {
  auto path = menu_path(item);
  if (!path) return false;
  // Sends "clicked" for `dbus_id` with an int32 0 as data and timestamp 0. True only when the call
  // is answered without error.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, split_item(item).first.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", dbus_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace brimlow::test
