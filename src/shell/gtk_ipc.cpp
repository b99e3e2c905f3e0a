// The two schemes: app://localhost/ answers from the manifest's asset table, ipc://localhost/
// carries the pages' calls (the IPC contract between the pages and the shell), and the shell
// operations the pages may use.

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/opener/opener.hpp"
#include "platform/services.hpp"

#include "shell/gtk_app.hpp"
#include "shell/page_policy.hpp"
#include "shell/strip_transport.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

namespace brimlow::shell::gtk {

namespace {

// Any status not listed here, including 500 and any other value cast from an ErrorStatus, gets the
// phrase of 500.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

// The text moves into a heap string that the GBytes points into without copying; the free function
// deletes it when the last reference to the GBytes goes.
GBytes* bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// The GBytes owns a heap SharedBytes, so its data pointer stays valid for as long as any stream
// still reads from the GBytes.
GBytes* bytes_of(SharedBytes shared) {
  auto* owned = new SharedBytes(std::move(shared));
  return g_bytes_new_with_free_func(
      owned->bytes.data(), owned->bytes.size(),
      [](gpointer p) { delete static_cast<SharedBytes*>(p); }, owned);
}

// Finishes a scheme request; takes `headers` and `body`.
void respond(WebKitURISchemeRequest* request, int status, const char* content_type,
             SoupMessageHeaders* headers, GBytes* body) {
  // The stream holds its own reference to `body`, so the unref at the end drops only the one the
  // caller handed over.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // The length comes from the GBytes itself, so the response always states the exact size of what
  // the stream yields.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // fetch() reads the type from the headers only.
  soup_message_headers_replace(headers, "Content-Type", content_type);
  // WebKit takes ownership of `headers` here, which is why they are never freed in this function.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only the references made in this function are dropped; the finished request keeps what it
  // still needs.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

SoupMessageHeaders* ipc_headers() {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  return headers;
}

// json_string encodes the message, so an error body is always a JSON string value.
void respond_error(WebKitURISchemeRequest* request, ErrorStatus status, std::string_view message) {
  respond(request, static_cast<int>(status), "application/json", ipc_headers(),
          bytes_of(json_string(message)));
}

// ASCII-only lowering, so bytes of 128 and above pass through unchanged; "Content-Type" becomes
// "content-type".
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), g_ascii_tolower);
  return text;
}

// Names are lowercased so that lookups such as media_type's "content-type" match however the page
// spelled them; a request with no header object gives an empty map.
Headers request_headers(WebKitURISchemeRequest* request) {
  Headers headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup) return headers;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, soup);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    auto [at, inserted] = headers.try_emplace(lower(name), value);
    if (!inserted) at->second += std::string(", ") + value;  // repeated headers, as HTTP joins them
  }
  return headers;
}

// The request body. With `empty_only`, a body that holds anything is refused at its first
// bytes instead of being read to its end; past `most` bytes reading stops and the body is
// refused, so a call whose arguments are capped never has a large body read whole.
std::expected<std::vector<std::uint8_t>, std::string> read_body(
    WebKitURISchemeRequest* request, bool empty_only,
    std::size_t most = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::uint8_t> body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  // A request with no body stream reads as an empty body, the same as one sent with zero bytes.
  if (!in) return body;
  std::array<std::uint8_t, 64 * 1024> chunk;
  GError* error = nullptr;
  bool too_long = false;
  for (;;) {
    // A blocking read on the calling thread: 0 means the end, a negative count means `error` is
    // set.
    const gssize n = g_input_stream_read(in, chunk.data(), chunk.size(), nullptr, &error);
    if (n <= 0) break;
    // Written as `n > most - size` rather than `size + n > most` so the sum cannot overflow when
    // `most` is the largest size_t. With most = 66560, after 65536 bytes only 1024 remain, so a
    // further chunk of 2000 sets too_long.
    if (static_cast<std::size_t>(n) > most - body.size()) {
      too_long = true;
      break;
    }
    body.insert(body.end(), chunk.begin(), chunk.begin() + n);
    // One chunk is enough to tell an empty body from a non-empty one, and the caller refuses any
    // non-empty body in that case.
    if (empty_only) break;
  }
  // get_http_body hands over a reference; it is dropped on every way out of the loop.
  g_object_unref(in);
  // A read error takes precedence over a size overrun; its message is copied before the GError is
  // freed.
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(fmt::format("cannot read the request body: {}", message));
  }
  if (too_long) {
    return std::unexpected(fmt::format("the request body is more than {} bytes", most));
  }
  return body;
}

// "application/json; charset=utf-8" -> "application/json".
std::string media_type(const Headers& headers) {
  // No header gives an empty type, which serve_ipc reads as "no body expected".
  auto it = headers.find("content-type");
  if (it == headers.end()) return {};
  // "Application/JSON ; charset=utf-8" is cut at ';' to "Application/JSON ", lowered, then trimmed
  // to "application/json"; a value made only of blanks becomes empty.
  std::string type = lower(it->second.substr(0, it->second.find(';')));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
}

// The names that may follow "shell:". A listed name still needs the manifest to grant it to the
// calling window.
constexpr std::array<std::string_view, 7> kShellOperations = {
    "window.set_focus", "window.set_title",  "window.close", "window.keep_draft",
    "window.draft",     "opener.open_url",   "dialog.open_folder"};

// A page's draft (window.keep_draft) is a few form fields, not a store.
constexpr std::size_t kMostDraftBytes = 64 * 1024;
// The arguments of any shell operation: the largest draft with room for its argument names.
constexpr std::size_t kMostShellBodyBytes = kMostDraftBytes + 1024;
// Sequence numbers of drafts are JavaScript numbers: whole and exact up to 2^53 - 1.
constexpr std::uint64_t kMostDraftSequence = (std::uint64_t{1} << 53) - 1;

}  // namespace

// ---- app://localhost/ ----

void GtkApp::serve_asset(WebKitURISchemeRequest* request) {
  // Every failure to find something to serve, including a missing manifest or a URL outside the
  // app origin, ends as the same plain 404.
  auto not_found = [&] {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    respond(request, 404, "text/plain", headers, bytes_of(std::string("not found")));
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!manifest_ || !uri || !is_app_url(uri)) return not_found();
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";

  const AssetTable& table = manifest_->assets;
  const Asset* asset = nullptr;
  // The table may provide a lookup function; without one the entries are scanned, and with
  // duplicate keys the last match wins.
  if (table.find) {
    asset = table.find(path);
  } else {
    for (const Asset& a : table.entries) {
      if (a.key == path) asset = &a;
    }
  }
  if (!asset) return not_found();

  // At least one byte is allocated, because g_malloc(0) returns null and the decoder needs a real
  // output buffer even for an empty asset.
  auto* bytes = static_cast<std::uint8_t*>(g_malloc(std::max<std::size_t>(asset->size, 1)));
  // In: the room in `bytes`; out: how many bytes the decoder wrote.
  std::size_t size = asset->size;
  // A stream that needs more room than the recorded size, or decodes to fewer bytes, counts as
  // damage and gets a 500.
  if (BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &size, bytes) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset->size) {
    g_free(bytes);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    respond(request, 500, "text/plain", headers,
            bytes_of(fmt::format("asset {} is damaged", path)));
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string mime(asset->mime);
  // Only HTML pages carry a Content-Security-Policy: the page's own policy, looked up by path, or
  // the shared served_policy_ otherwise.
  if (mime.starts_with("text/html")) {
    auto own = page_policies_.find(path);
    const std::string& policy = own == page_policies_.end() ? served_policy_ : own->second;
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  // The GBytes takes over the g_malloc buffer and frees it with g_free.
  respond(request, 200, mime.c_str(), headers, g_bytes_new_take(bytes, size));
}

// ---- ipc://localhost/ ----

void GtkApp::serve_ipc(WebKitURISchemeRequest* request) {
  // The caller is the requesting web view, never a name the page sends.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // A view that belongs to no known window (for example one whose window is already gone) is
  // refused.
  WebWindow* caller = view ? find_by_view(view) : nullptr;
  if (!caller) return respond_error(request, ErrorStatus::kForbidden, "unknown caller");
  // Checks where the view currently is, so a view that somehow left the app origin cannot call.
  const char* page = webkit_web_view_get_uri(view);
  if (!page || !is_app_url(page)) {
    return respond_error(request, ErrorStatus::kForbidden,
                         "calls are accepted only from the application's pages");
  }
  // Runs for every call from an app page, including the ones refused just below.
  page_called(*caller);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Only POST requests under the IPC base are calls; anything else is refused before its path is
  // read.
  if (!uri || !std::string_view(uri).starts_with(kIpcBase) || !method ||
      std::string_view(method) != "POST") {
    return respond_error(request, ErrorStatus::kBadRequest,
                         "calls are POST requests to ipc://localhost/");
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The path after the leading '/' is percent-decoded, so "/shell%3Awindow.close" names
  // "shell:window.close"; an invalid escape leaves `decoded` null.
  char* decoded = path && path[0] == '/' ? g_uri_unescape_string(path + 1, nullptr) : nullptr;
  if (!decoded || !*decoded) {
    g_free(decoded);
    return respond_error(request, ErrorStatus::kBadRequest, "the command name is malformed");
  }
  std::string command = decoded;
  g_free(decoded);

  // The command and its headers are checked before the body is read: a refused call never
  // makes the main thread read a body of any size.
  Headers headers = request_headers(request);
  const std::string type = media_type(headers);
  const bool raw_body = type == "application/octet-stream";
  // Three kinds of body are accepted: raw bytes, JSON, or none at all when no type is sent.
  if (!raw_body && type != "application/json" && !type.empty()) {
    return respond_error(request, ErrorStatus::kBadRequest,
                         "the body must be application/json or application/octet-stream");
  }
  // 6 is the length of "shell:".
  const bool shell_operation = command.starts_with("shell:");
  if (shell_operation) {
    const std::string_view operation = std::string_view(command).substr(6);
    // An unknown operation and one the manifest does not grant to this window both get the same
    // 403.
    if (std::ranges::find(kShellOperations, operation) == kShellOperations.end() ||
        !operation_granted(manifest_->capability, caller->label, operation)) {
      return respond_error(request, ErrorStatus::kForbidden,
                           fmt::format("{} is not allowed from window {}", command, caller->label));
    }
    // Shell operations take JSON arguments, so raw bytes are refused before any of them are read.
    if (raw_body) {
      return respond_error(request, ErrorStatus::kBadRequest,
                           fmt::format("{} takes named arguments", command));
    }
  }

  // Until the body is read, the call carries an empty one of the kind its type names.
  InvokeBody unread = raw_body ? InvokeBody(std::vector<std::uint8_t>())
                               : InvokeBody(nlohmann::json::object());
  // make_responder takes its own reference to the request; from here on every answer goes through
  // call.responder instead of respond_error.
  Invoke call{std::move(command), std::move(unread), std::move(headers),
              Window(*this, caller->label), make_responder(request, caller->id)};
  // Handlers run inside a GLib callback: an exception must end as an answer, not the program.
  auto fail = [&](ErrorStatus status, std::string_view what) {
    // Answers only if the handler has not already answered, so an exception thrown after a reply
    // never sends a second one.
    util::write_diagnostic("[brimlow] ", fmt::format("command {} failed: {}", call.command, what));
    if (!call.responder.answered()) call.responder.reject_message(status, what);
  };
  try {
    // When check_invoke returns true the call ends here, before any of its body is read.
    if (!shell_operation && check_invoke(call)) return;

    // Shell bodies are capped at kMostShellBodyBytes while others are read whole; with no type
    // sent, only a first chunk is read to prove the body is empty.
    auto raw = shell_operation
                   ? read_body(request, /*empty_only=*/type.empty(), kMostShellBodyBytes)
                   : read_body(request, /*empty_only=*/type.empty());
    if (!raw) return call.responder.reject_message(ErrorStatus::kBadRequest, raw.error());
    if (raw_body) {
      call.body = std::move(*raw);
    } else if (type.empty() && !raw->empty()) {
      return call.responder.reject_message(
          ErrorStatus::kBadRequest,
          "the body must be application/json or application/octet-stream");
    } else {
      nlohmann::json args =
          raw->empty() ? nlohmann::json::object() : nlohmann::json::parse(*raw, nullptr, false);
      if (!args.is_object()) {
        return call.responder.reject_message(ErrorStatus::kBadRequest,
                                             "the arguments must be a JSON object");
      }
      call.body = std::move(args);
    }

    if (shell_operation) {
      run_shell_operation(*caller, call);
    } else {
      dispatch_invoke(call);
    }
  } catch (const nlohmann::json::exception& e) {
    fail(ErrorStatus::kBadRequest, e.what());
  } catch (const std::exception& e) {
    fail(ErrorStatus::kFailed, e.what());
  } catch (...) {
    fail(ErrorStatus::kFailed, "unknown error");
  }
}

// The reference taken here is dropped in finish_reply, once for each reply that reaches it.
Responder GtkApp::make_responder(WebKitURISchemeRequest* request, std::uint64_t window_id) {
  g_object_ref(request);
  // The shell owns the queue: when the queue is gone, so is `this`.
  std::weak_ptr<MainQueue> weak_queue = queue_;
  const std::thread::id main_thread = main_thread_;
  // The callback may run on any thread. Raw replies of at least kCompressedReplyThreshold bytes
  // are compressed on a worker thread first.
  return Responder([this, weak_queue, main_thread, request, window_id](Reply reply) {
    auto queue = weak_queue.lock();
    if (!queue) return;
    const bool strips =
        reply.kind == Reply::Kind::kRaw && reply.raw.bytes.size() >= kCompressedReplyThreshold;
    if (strips) {
      // Compressing 33 MB takes tens of milliseconds: off the main thread, then back.
      auto pending = std::make_shared<Reply>(std::move(reply));
      auto compress = [this, weak_queue, request, window_id, pending] {
        Reply reply = std::move(*pending);
        // If encoding fails, the reply becomes a kFailed error whose body is the encoder's message
        // as a JSON string.
        auto body = encode_deflate_strips(reply.raw.bytes);
        const bool compressed = body.has_value();
        if (compressed) {
          reply.raw = SharedBytes::from(std::move(*body));
        } else {
          reply = Reply{Reply::Kind::kError, ErrorStatus::kFailed, json_string(body.error()), {}};
        }
        // The finished reply goes back to the main loop only if the queue, and with it the shell,
        // still exists.
        if (auto q = weak_queue.lock()) {
          q->post([this, request, window_id, compressed, reply = std::move(reply)]() mutable {
            finish_reply(request, window_id, std::move(reply), compressed);
          });
        }
      };
      // Once the thread has started, it owns the rest of the reply.
      if (util::start_thread("a thread", std::move(compress))) return;
      // No thread to be had (this may run in a destructor): the bytes go as they are.
      reply = std::move(*pending);
    }
    // WebKit and GTK calls belong on the main thread: a reply made there is finished at once, any
    // other is posted to the queue.
    if (std::this_thread::get_id() == main_thread) {
      finish_reply(request, window_id, std::move(reply), false);
    } else {
      queue->post([this, request, window_id, reply = std::move(reply)]() mutable {
        finish_reply(request, window_id, std::move(reply), false);
      });
    }
  });
}

// `strips` marks a body produced by encode_deflate_strips, which the page must decode before
// using.
void GtkApp::finish_reply(WebKitURISchemeRequest* request, std::uint64_t window_id, Reply reply,
                          bool strips) {
  // A reply for a view that is gone is dropped: WebKit has already given up the request.
  if (window_alive(window_id)) {
    SoupMessageHeaders* headers = ipc_headers();
    switch (reply.kind) {
      case Reply::Kind::kJson:
        respond(request, 200, "application/json", headers, bytes_of(std::move(reply.json)));
        break;
      case Reply::Kind::kRaw:
        if (strips) {
          // Names the encoding and exposes that header, because a page reading a reply from
          // another origin sees only the headers listed as exposed.
          soup_message_headers_append(headers, std::string(kStripEncodingHeader).c_str(),
                                      std::string(kStripEncoding).c_str());
          soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                      std::string(kStripEncodingHeader).c_str());
        }
        respond(request, 200, "application/octet-stream", headers, bytes_of(std::move(reply.raw)));
        break;
      case Reply::Kind::kError:
        // The reply's own status is used; reason_phrase gives any status it does not list the
        // phrase of 500.
        respond(request, static_cast<int>(reply.status), "application/json", headers,
                bytes_of(std::move(reply.json)));
        break;
    }
  }
  // Runs whether the reply was sent or dropped, balancing the reference taken in make_responder.
  g_object_unref(request);
}

// ---- Shell operations ----

void GtkApp::run_shell_operation(WebWindow& caller, Invoke& call) {
  const std::string_view operation = std::string_view(call.command).substr(6);
  // The same checks as serve_ipc, repeated here so that this function refuses on its own.
  if (std::ranges::find(kShellOperations, operation) == kShellOperations.end() ||
      !operation_granted(manifest_->capability, caller.label, operation)) {
    return call.responder.reject_message(
        ErrorStatus::kForbidden,
        fmt::format("{} is not allowed from window {}", call.command, caller.label));
  }
  // The body must hold JSON arguments; raw bytes are refused.
  const auto* args = std::get_if<nlohmann::json>(&call.body);
  if (!args) {
    return call.responder.reject_message(ErrorStatus::kBadRequest,
                                         fmt::format("{} takes named arguments", call.command));
  }
  // Gives nullopt for an absent key or a value that is not a string, so {"title": 5} is refused as
  // invalid args.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  if (operation == "window.set_focus") {
    // Focus only: a request that arrives after the window was hidden must not show it again.
    if (gtk_widget_get_visible(caller.window)) gtk_window_present(GTK_WINDOW(caller.window));
    call.responder.resolve(nullptr);
  } else if (operation == "window.set_title") {
    const auto title = text_arg("title");
    if (!title) {
      return call.responder.reject_message(
          ErrorStatus::kBadRequest, "invalid args `title` for command `shell:window.set_title`");
    }
    gtk_window_set_title(GTK_WINDOW(caller.window), title->c_str());
    call.responder.resolve(nullptr);
  } else if (operation == "window.keep_draft") {
    // An object of the page's unsaved edits, or null once there are none, with the page's
    // sequence number: calls may be answered out of order, and an older draft must never
    // replace a newer one.
    auto it = args->find("draft");
    // A missing draft, or one that is neither an object nor null, is refused.
    if (it == args->end() || !(it->is_object() || it->is_null())) {
      return call.responder.reject_message(
          ErrorStatus::kBadRequest,
          "invalid args `draft` for command `shell:window.keep_draft`: expected an object or null");
    }
    auto seq = args->find("seq");
    // Only non-negative integers up to 2^53 - 1 pass: -1, 2.5 and 2^53 are all refused.
    if (seq == args->end() || !seq->is_number_unsigned() ||
        seq->get<std::uint64_t>() > kMostDraftSequence) {
      return call.responder.reject_message(
          ErrorStatus::kBadRequest,
          "invalid args `seq` for command `shell:window.keep_draft`: expected a whole number");
    }
    const std::uint64_t sequence = seq->get<std::uint64_t>();
    std::optional<std::string> text;
    if (it->is_object()) {
      // Compact, not ASCII-escaped, and with invalid UTF-8 replaced rather than thrown on; the
      // size limit applies to this serialized text.
      text = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (text->size() > kMostDraftBytes) {
        return call.responder.reject_message(
            ErrorStatus::kBadRequest,
            fmt::format("the draft of window {} is {} bytes, more than {}", caller.label,
                        text->size(), kMostDraftBytes));
      }
    }
    // The first call from a window creates an entry that has no sequence yet, so any number is
    // accepted.
    KeptDraft& kept = drafts_[caller.label];
    // An equal or lower number is dropped, yet still answered as a success: with 7 kept, a draft
    // numbered 5 changes nothing.
    if (kept.sequence && sequence <= *kept.sequence) {
      util::debug_line(fmt::format("window {} sent draft {} after draft {}: dropped", caller.label,
                                   sequence, *kept.sequence));
      return call.responder.resolve(nullptr);
    }
    util::debug_line(
        text ? fmt::format("window {} keeps a draft of {} bytes (number {})", caller.label,
                           text->size(), sequence)
             : fmt::format("window {} drops its draft (number {})", caller.label, sequence));
    kept.sequence = sequence;
    // A null draft stores no text but still advances the sequence, so an older, late draft cannot
    // bring back edits that were already cleared.
    kept.text = std::move(text);
    call.responder.resolve(nullptr);
  } else if (operation == "window.draft") {
    auto it = drafts_.find(caller.label);
    // The stored text is already JSON and is sent as it is; no entry, or a cleared one, answers
    // null.
    call.responder.resolve_json_text(it == drafts_.end() || !it->second.text ? std::string("null")
                                                                             : *it->second.text);
  } else if (operation == "window.close") {
    // Answered first: the close may take the page with it.
    call.responder.resolve(nullptr);
    // Deferred to the main queue so the answer above is sent first; the label is copied because
    // the window may be gone before this runs.
    post_to_main([this, label = caller.label] { act_on_window(label, CloseWindow{}); });
  } else if (operation == "opener.open_url") {
    const auto url = text_arg("url");
    if (!url) {
      return call.responder.reject_message(
          ErrorStatus::kBadRequest, "invalid args `url` for command `shell:opener.open_url`");
    }
    // The manifest's scope is checked before anything is handed to the desktop.
    if (!url_in_scope(manifest_->capability, *url)) {
      return call.responder.reject_message(ErrorStatus::kForbidden,
                                           fmt::format("{} may not be opened", *url));
    }
    // One place decides how addresses reach the desktop: the opener chosen at start-up.
    platform::Services* services = try_state<platform::Services>();
    platform::Opener* opener = services ? services->opener.get() : nullptr;
    if (!opener) {
      return call.responder.reject_message(ErrorStatus::kFailed, "no link opener is available");
    }
    if (auto opened = opener->open_url(*url); !opened) {
      return call.responder.reject_message(ErrorStatus::kFailed, opened.error());
    }
    call.responder.resolve(nullptr);
  } else if (operation == "dialog.open_folder") {
    // The dialog takes over the responder; the call is answered later, when the user responds.
    open_folder_dialog(caller, *args, std::move(call.responder));
  }
}

void GtkApp::open_folder_dialog(WebWindow& caller, const nlohmann::json& args,
                                Responder responder) {
  // Used when the arguments have no string "title".
  std::string title = "Choose a folder";
  if (auto it = args.find("title"); it != args.end() && it->is_string()) {
    title = it->get<std::string>();
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), GTK_WINDOW(caller.window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  // Non-modal: the loop and every other window go on while the user chooses.
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  if (auto it = args.find("defaultPath"); it != args.end() && it->is_string()) {
    const std::string path = it->get<std::string>();
    // A defaultPath is used only if it is absolute and names an existing directory; otherwise the
    // dialog starts where GTK chooses.
    if (g_path_is_absolute(path.c_str()) && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), path.c_str());
    }
  }
  // The responder lives on the heap, owned by the dialog's object data, and the destroy notify
  // deletes it along with the dialog.
  auto* pending = new Responder(std::move(responder));
  g_object_set_data_full(G_OBJECT(dialog), "brimlow-responder", pending,
                         [](gpointer p) { delete static_cast<Responder*>(p); });
  // The leading + turns the capture-free lambda into a plain function pointer, which G_CALLBACK
  // needs.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     auto* pending = static_cast<Responder*>(
                         g_object_get_data(G_OBJECT(d), "brimlow-responder"));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       // JSON text must be UTF-8; a name in another encoding gets U+FFFD.
                       char* text = chosen ? g_utf8_make_valid(chosen, -1) : nullptr;
                       // Accept with no filename answers null, just like Cancel or closing the
                       // dialog.
                       pending->resolve(text ? nlohmann::json(text) : nlohmann::json(nullptr));
                       g_free(text);
                       g_free(chosen);
                     } else {
                       pending->resolve(nullptr);
                     }
                     // Destroying the dialog releases its data, deleting the responder only after
                     // it has answered.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  // Returns at once; the answer comes from the "response" handler above.
  gtk_widget_show(dialog);
}

}  // namespace brimlow::shell::gtk
