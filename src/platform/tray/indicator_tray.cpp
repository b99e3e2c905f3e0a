// The tray icon as a StatusNotifierItem (libayatana-appindicator3). The indicator takes a GtkMenu
// and exports it over D-Bus; it takes icons by name from a theme folder, so each image is written
// as a PNG file with a new name (a new name is what makes the desktop load it again).

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tray/icon_folder.hpp"
#include "platform/tray/menu_model.hpp"
#include "platform/tray/tray_icon.hpp"
#include "product.hpp"

namespace brimlow::platform {

namespace {

constexpr const char* kEntryIdKey = "brimlow-tray-entry-id";

// The indicator fetches its bus connection and watches for the desktop's tray separately; when
// the tray is found first (a matter of thread timing, seen under load) it never registers and
// the icon never shows. So while a tray exists but has not taken the icon, a new indicator is
// built. The wait doubles with each new one, so that a tray that is merely slow catches up.
constexpr guint kFirstRegistrationCheckMs = 1500;
constexpr int kMaxRebuilds = 4;
constexpr int kMaxRegistrationChecks = 10;

TrayResult check_text(std::string_view text) {
  if (!text.empty() && !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return std::unexpected("a tray text must be UTF-8 without NUL characters");
  }
  return {};
}

TrayResult check_menu_texts(const TrayMenu& menu) {
  for (const auto& entry : menu) {
    if (auto ok = check_text(entry.text); !ok) return ok;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const TrayImageView& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = fmt::format("cannot encode the tray image: {}", error->message);
    g_error_free(error);
    return std::unexpected(std::move(message));
  }
  std::vector<std::uint8_t> png(reinterpret_cast<std::uint8_t*>(buffer),
                                reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return png;
}

// A click waiting for the main loop to come round; the handler may be gone by then.
struct PendingClick {
  std::weak_ptr<TrayMenuHandler> handler;
  std::string id;
};

class IndicatorTrayIcon final : public TrayIcon {
 public:
  static std::expected<std::unique_ptr<TrayIcon>, std::string> make(TrayIconOptions options);
  ~IndicatorTrayIcon() override;

  const std::string& id() const override { return id_; }
  TrayResult set_icon(TrayImageView image) override;
  TrayResult set_tooltip(std::string_view text) override;
  TrayResult set_menu(TrayMenu menu) override;
  TrayResult insert_item(std::size_t position, TrayMenuEntry entry) override;
  TrayResult remove_item(std::string_view id) override;
  TrayResult set_item_text(std::string_view id, std::string_view text) override;
  TrayResult set_item_enabled(std::string_view id, ItemState state) override;
  std::optional<util::PhysicalRect> rectangle() const override { return std::nullopt; }

 private:
  IndicatorTrayIcon(std::string id, IconFolder folder, TrayMenuHandler handler)
      : id_(std::move(id)),
        owner_(std::this_thread::get_id()),
        folder_(std::move(folder)),
        handler_(std::make_shared<TrayMenuHandler>(std::move(handler))) {}

  void build_menu();
  // One widget per entry of the model, appended to the menu.
  void append_widgets();
  void build_indicator();
  void rebuild_indicator();
  void schedule_registration_check();
  static void on_connection_changed(AppIndicator* indicator, gboolean connected, gpointer self);
  static gboolean on_registration_check(gpointer self);
  static void on_watcher_answer(GObject* bus, GAsyncResult* result, gpointer self);
  TrayResult check_thread() const;
  // Writes the image's file; returns its name without ".png".
  std::expected<std::string, std::string> write_icon(const TrayImageView& image);
  GtkWidget* build_widget(const TrayMenuEntry& entry);
  static void on_activate(GtkMenuItem* item, gpointer self);

  std::string id_;
  std::thread::id owner_;
  IconFolder folder_;
  std::shared_ptr<TrayMenuHandler> handler_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;        // our own reference
  std::vector<GtkWidget*> widgets_;  // one per entry of model_, in the same order
  TrayMenuModel model_;
  std::string tooltip_;
  std::string icon_stem_;
  std::uint64_t icon_serial_ = 0;
  bool registered_ = false;
  int registration_checks_ = 0;
  int rebuilds_ = 0;
  guint registration_timer_ = 0;
  GCancellable* cancellable_ = g_cancellable_new();
};

std::expected<std::unique_ptr<TrayIcon>, std::string> IndicatorTrayIcon::make(
    TrayIconOptions options) {
  if (auto ok = check_tray_id(options.id); !ok) return std::unexpected(ok.error());
  if (!gdk_display_get_default()) {
    return std::unexpected("the tray icon needs GTK started on a display");
  }
  if (auto ok = check_text(options.tooltip); !ok) return std::unexpected(ok.error());
  if (auto ok = check_menu_texts(options.menu); !ok) return std::unexpected(ok.error());
  auto folder = IconFolder::open();
  if (!folder) return std::unexpected(folder.error());

  std::unique_ptr<IndicatorTrayIcon> tray(
      new IndicatorTrayIcon(std::move(options.id), std::move(*folder), std::move(options.on_menu)));
  if (auto ok = tray->model_.replace(std::move(options.menu)); !ok) {
    return std::unexpected(ok.error());
  }
  if (options.icon) {
    auto written = tray->write_icon(*options.icon);
    if (!written) return std::unexpected(written.error());
    tray->icon_stem_ = std::move(*written);
  }

  tray->build_menu();
  tray->tooltip_ = std::move(options.tooltip);
  tray->build_indicator();
  if (!tray->indicator_) return std::unexpected("cannot create the tray icon");
  tray->schedule_registration_check();
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

IndicatorTrayIcon::~IndicatorTrayIcon() {
  handler_.reset();  // clicks still queued find no handler
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (registration_timer_) g_source_remove(registration_timer_);
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_stem_.empty()) folder_.remove(icon_stem_);
}

void IndicatorTrayIcon::build_menu() {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  widgets_.clear();
  append_widgets();
}

void IndicatorTrayIcon::append_widgets() {
  for (const auto& entry : model_.entries()) {
    GtkWidget* widget = build_widget(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    widgets_.push_back(widget);
  }
}

void IndicatorTrayIcon::build_indicator() {
  std::string indicator_id = fmt::format("{}.{}", kProductIdentifier, id_);
  if (rebuilds_ > 0) indicator_id += fmt::format("-{}", rebuilds_);
  indicator_ = app_indicator_new(indicator_id.c_str(), icon_stem_.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return;
  g_signal_connect(indicator_, "connection-changed",
                   G_CALLBACK(&IndicatorTrayIcon::on_connection_changed), this);
  app_indicator_set_icon_theme_path(indicator_, folder_.path().c_str());
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void IndicatorTrayIcon::rebuild_indicator() {
  // The stuck indicator holds a reference to itself for a reply that never comes, so it stays
  // alive with its object path on the bus and its menu (disposing it by force would break a slow
  // but working one). The new indicator gets its own id, so its own path, and fresh menu items.
  g_signal_handlers_disconnect_by_data(indicator_, this);
  g_object_unref(indicator_);
  indicator_ = nullptr;
  GtkWidget* old_menu = menu_;
  build_menu();
  gtk_widget_destroy(old_menu);  // its items, and their handlers that point here, go with it
  g_object_unref(old_menu);
  ++rebuilds_;
  build_indicator();
}

void IndicatorTrayIcon::on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
  static_cast<IndicatorTrayIcon*>(self)->registered_ = connected;
}

void IndicatorTrayIcon::schedule_registration_check() {
  registration_timer_ = g_timeout_add(kFirstRegistrationCheckMs << rebuilds_,
                                      &IndicatorTrayIcon::on_registration_check, this);
}

gboolean IndicatorTrayIcon::on_registration_check(gpointer self) {
  auto* tray = static_cast<IndicatorTrayIcon*>(self);
  tray->registration_timer_ = 0;
  if (tray->registered_ || ++tray->registration_checks_ > kMaxRegistrationChecks) {
    return G_SOURCE_REMOVE;
  }
  // Without a session bus the indicator shows an XEmbed icon instead; a bus may come later.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    tray->schedule_registration_check();
    return G_SOURCE_REMOVE;
  }
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kFirstRegistrationCheckMs), tray->cancellable_,
      &IndicatorTrayIcon::on_watcher_answer, tray);
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

void IndicatorTrayIcon::on_watcher_answer(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) {
    // Cancelled means the tray is gone: `self` must not be touched then.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) static_cast<IndicatorTrayIcon*>(self)->schedule_registration_check();
    return;
  }
  gboolean has_tray = FALSE;
  g_variant_get(reply, "(b)", &has_tray);
  g_variant_unref(reply);
  auto* tray = static_cast<IndicatorTrayIcon*>(self);
  if (has_tray && !tray->registered_ && tray->rebuilds_ < kMaxRebuilds) tray->rebuild_indicator();
  tray->schedule_registration_check();
}

TrayResult IndicatorTrayIcon::check_thread() const {
  if (std::this_thread::get_id() != owner_) {
    return std::unexpected("the tray icon was used off the main thread");
  }
  return {};
}

std::expected<std::string, std::string> IndicatorTrayIcon::write_icon(const TrayImageView& image) {
  if (auto ok = check_tray_image(image); !ok) return std::unexpected(ok.error());
  auto png = encode_png(image);
  if (!png) return std::unexpected(png.error());
  std::string stem = fmt::format("tray-{}-{}-{}", id_, ::getpid(), ++icon_serial_);
  if (auto ok = folder_.write(stem, *png); !ok) return std::unexpected(ok.error());
  return stem;
}

GtkWidget* IndicatorTrayIcon::build_widget(const TrayMenuEntry& entry) {
  GtkWidget* widget = nullptr;
  if (entry.kind == TrayEntryKind::kSeparator) {
    widget = gtk_separator_menu_item_new();
  } else {
    // A plain label: "_" is no mnemonic and "&" no access key.
    widget = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(widget, entry.enabled);
    g_signal_connect(widget, "activate", G_CALLBACK(&IndicatorTrayIcon::on_activate), this);
  }
  g_object_set_data_full(G_OBJECT(widget), kEntryIdKey, g_strdup(entry.id.c_str()), g_free);
  gtk_widget_show(widget);
  return widget;
}

void IndicatorTrayIcon::on_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<IndicatorTrayIcon*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kEntryIdKey));
  const TrayMenuEntry* entry = id ? tray->model_.find(id) : nullptr;
  if (!entry || !entry->enabled) return;
  // The handler runs from the main loop, not inside the menu's signal: it may rebuild the menu.
  auto* pending = new PendingClick{tray->handler_, entry->id};
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        const auto* click = static_cast<const PendingClick*>(data);
        if (auto handler = click->handler.lock(); handler && *handler) (*handler)(click->id);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<PendingClick*>(data); });
}

TrayResult IndicatorTrayIcon::set_icon(TrayImageView image) {
  if (auto ok = check_thread(); !ok) return ok;
  auto stem = write_icon(image);
  if (!stem) return std::unexpected(stem.error());
  app_indicator_set_icon_full(indicator_, stem->c_str(), nullptr);
  if (!icon_stem_.empty()) folder_.remove(icon_stem_);
  icon_stem_ = std::move(*stem);
  return {};
}

TrayResult IndicatorTrayIcon::set_tooltip(std::string_view text) {
  if (auto ok = check_thread(); !ok) return ok;
  if (auto ok = check_text(text); !ok) return ok;
  tooltip_ = std::string(text);
  app_indicator_set_title(indicator_, tooltip_.c_str());
  return {};
}

TrayResult IndicatorTrayIcon::set_menu(TrayMenu menu) {
  if (auto ok = check_thread(); !ok) return ok;
  if (auto ok = check_menu_texts(menu); !ok) return ok;
  if (auto ok = model_.replace(std::move(menu)); !ok) return ok;
  for (GtkWidget* widget : widgets_) gtk_widget_destroy(widget);
  widgets_.clear();
  append_widgets();
  return {};
}

TrayResult IndicatorTrayIcon::insert_item(std::size_t position, TrayMenuEntry entry) {
  if (auto ok = check_thread(); !ok) return ok;
  if (auto ok = check_text(entry.text); !ok) return ok;
  auto index = model_.insert(position, std::move(entry));
  if (!index) return std::unexpected(index.error());
  GtkWidget* widget = build_widget(model_.entries()[*index]);
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), widget, static_cast<gint>(*index));
  widgets_.insert(widgets_.begin() + static_cast<std::ptrdiff_t>(*index), widget);
  return {};
}

TrayResult IndicatorTrayIcon::remove_item(std::string_view id) {
  if (auto ok = check_thread(); !ok) return ok;
  auto index = model_.remove(id);
  if (!index) return std::unexpected(index.error());
  gtk_widget_destroy(widgets_[*index]);
  widgets_.erase(widgets_.begin() + static_cast<std::ptrdiff_t>(*index));
  return {};
}

TrayResult IndicatorTrayIcon::set_item_text(std::string_view id, std::string_view text) {
  if (auto ok = check_thread(); !ok) return ok;
  if (auto ok = check_text(text); !ok) return ok;
  auto index = model_.set_text(id, text);
  if (!index) return std::unexpected(index.error());
  gtk_menu_item_set_label(GTK_MENU_ITEM(widgets_[*index]), model_.entries()[*index].text.c_str());
  return {};
}

TrayResult IndicatorTrayIcon::set_item_enabled(std::string_view id, ItemState state) {
  if (auto ok = check_thread(); !ok) return ok;
  auto index = model_.set_enabled(id, state);
  if (!index) return std::unexpected(index.error());
  gtk_widget_set_sensitive(widgets_[*index], state == ItemState::kEnabled);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> make_indicator_tray_icon(
    TrayIconOptions options) {
  return IndicatorTrayIcon::make(std::move(options));
}

}  // namespace brimlow::platform
