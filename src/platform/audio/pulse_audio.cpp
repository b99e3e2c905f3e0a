// Microphones over libpulse (PulseAudio, or PipeWire's pulse server) with a threaded main loop.
// Every wait is bounded: a server that hangs must not hang the recording start.

#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/audio/audio.hpp"
#include "product.hpp"

namespace brimlow::platform {

namespace {

// Limit of every wait in Connection::wait, counted in microseconds as pa_usec_t is: 5 s is
// 5,000,000.
constexpr pa_usec_t kWaitLimit = 5 * PA_USEC_PER_SEC;
// Each frame is two signed 16-bit little-endian samples, 4 bytes, so the 20 ms fragment below is
// 48000 * 4 / 50 = 3,840 bytes.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint8_t kChannels = 2;
// Small fragments keep what a drain returns close to the present, so sound and picture line up.
constexpr std::uint32_t kFragmentBytes = kRate * 4 / 50;  // 20 ms

// Text for the last error the context recorded; read right after the call that failed.
std::string context_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// A connection to the sound server and its main-loop thread.
class Connection {
 public:
  // Each handle is stored in the object as soon as it exists, so any early return lets the
  // unique_ptr's destructor tear down exactly what was built so far.
  static std::expected<std::unique_ptr<Connection>, std::string> open() {
    auto connection = std::unique_ptr<Connection>(new Connection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (!connection->loop_) return std::unexpected(std::string("out of memory"));
    const std::string client = std::string(kProductName);
    connection->context_ =
        pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client.c_str());
    if (!connection->context_) return std::unexpected(std::string("out of memory"));
    // Every context state change signals the loop, which wakes the wait below.
    pa_context_set_state_callback(
        connection->context_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        connection->loop_);
    // No autospawn: the desktop session starts its sound server; we never start one ourselves.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(context_error(connection->context_));
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
      return std::unexpected(std::string("cannot start the sound thread"));
    }
    // Set only once the loop thread runs, so the destructor locks and stops the loop only when
    // there is a thread.
    connection->running_ = true;
    // The state is written by the loop thread, so it is read under the lock, and wait needs the
    // lock held.
    Lock lock(*connection);
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool done = connection->wait([&] {
      state = pa_context_get_state(connection->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    // Ready means the wait succeeded; otherwise a finished wait means the server refused (its
    // errno tells why) and an unfinished one means a time-out.
    if (state == PA_CONTEXT_READY) return connection;
    if (!done) return std::unexpected(std::string("the sound server did not answer in time"));
    return std::unexpected(context_error(connection->context_));
  }

  // Also runs on a half-built connection. The state callback is cleared before disconnecting so no
  // signal reaches a loop being torn down, and the lock is released before stopping so the loop
  // thread can take it and end.
  ~Connection() {
    if (running_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (running_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Holds the loop lock for its scope; every call into the context or a stream from another thread
  // is made under it.
  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // With the lock held: waits until `done` holds, at most kWaitLimit. False on time-out.
  bool wait(const std::function<bool()>& done) {
    // Lives on this stack frame; the time event is freed before returning, under the lock, so its
    // callback never sees a dead Timer.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_};
    // The timer's signal wakes pa_threaded_mainloop_wait even when nothing else happens. If the
    // event cannot be made, the wait gives up at once rather than block without a bound.
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + kWaitLimit,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* t = static_cast<Timer*>(data);
          t->expired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    bool ok = true;
    // The condition is tested before the expiry flag, so a condition met as the timer fires still
    // counts; pa_threaded_mainloop_wait releases the lock while it sleeps.
    while (!done()) {
      if (timer.expired || !event) {
        ok = false;
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return ok;
  }

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

// Runs `operation` to its end (bounded); false when it failed or took too long.
bool finish_operation(Connection& connection, pa_operation* operation, const bool& ended) {
  // A null operation means the request could not be sent.
  if (!operation) return false;
  // Success needs the callback's own end flag: an operation that stops running without reporting
  // its end returns false.
  const bool done = connection.wait(
      [&] { return ended || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // Cancelling keeps the callback, whose data points at the caller's stack, from running after
  // this returns.
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done && ended;
}

class PulseMicrophone final : public Microphone {
 public:
  PulseMicrophone(std::unique_ptr<Connection> connection, pa_stream* stream)
      : connection_(std::move(connection)), stream_(stream) {}
  // The stream is detached and released under the lock before the connection, whose loop its
  // callbacks use, is destroyed.
  ~PulseMicrophone() override {
    {
      Connection::Lock lock(*connection_);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    connection_.reset();
  }

  std::expected<std::vector<std::uint8_t>, std::string> drain() override {
    std::vector<std::uint8_t> bytes;
    Connection::Lock lock(*connection_);
    // A failed or ended stream reports an error instead of an empty buffer, so the caller notices
    // the stop.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(
          fmt::format("the microphone stopped: {}", context_error(connection_->context())));
    }
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream_, &data, &size) < 0) {
        return std::unexpected(
            fmt::format("the microphone stopped: {}", context_error(connection_->context())));
      }
      // Zero bytes means nothing is ready; there is no fragment to drop, and breaking avoids
      // spinning.
      if (size == 0) break;
      if (data) {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), begin, begin + size);
      } else {
        // A null pointer with a nonzero size is a hole in the stream.
        bytes.resize(bytes.size() + size, 0);  // a hole: silence
      }
      // Releases the fragment just peeked; without it the next peek would return the same bytes.
      pa_stream_drop(stream_);
    }
    // Whatever the server still holds of what was captured: the newest frame read is that old.
    pa_usec_t usec = 0;
    int negative = 0;
    // When the server cannot report yet, the previous value stays. Example: 20,000 µs becomes
    // 20,000,000 ns, negated for a source ahead of time.
    if (pa_stream_get_latency(stream_, &usec, &negative) == 0) {
      const auto ns = static_cast<std::int64_t>(usec) * 1000;
      latency_ = std::chrono::nanoseconds(negative ? -ns : ns);
    }
    return bytes;
  }

  std::chrono::nanoseconds latency() const override { return latency_; }

 private:
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_;
  std::chrono::nanoseconds latency_{0};
};

}  // namespace

// Opens its own connection, asks the server for the default source name, then lists all sources,
// keeping those that are not output monitors, and marks the one with the default name.
std::expected<std::vector<MicrophoneSource>, std::string> list_microphones() {
  auto connection = Connection::open();
  if (!connection) {
    return std::unexpected(fmt::format("cannot list audio devices: {}", connection.error()));
  }
  Connection& c = **connection;
  Connection::Lock lock(c);

  // Written by callbacks on the loop thread and read here only after the operations have finished,
  // while the lock is held.
  struct Gathered {
    pa_threaded_mainloop* loop;
    std::string default_name;
    std::vector<MicrophoneSource> sources;
    bool ended = false;
  } gathered{c.loop(), {}, {}, false};

  // The default source is only a mark: a failure here leaves no entry marked.
  bool server_ended = false;
  struct ServerInfo {
    Gathered* gathered;
    bool* ended;
  } server_info{&gathered, &server_ended};
  // The result is ignored: without server facts the list is still returned, just with no default
  // marked.
  finish_operation(c,
                   pa_context_get_server_info(
                       c.context(),
                       [](pa_context*, const pa_server_info* info, void* data) {
                         auto* s = static_cast<ServerInfo*>(data);
                         if (info && info->default_source_name)
                           s->gathered->default_name = info->default_source_name;
                         *s->ended = true;
                         pa_threaded_mainloop_signal(s->gathered->loop, 0);
                       },
                       &server_info),
                   server_ended);

  const bool listed = finish_operation(
      c,
      pa_context_get_source_info_list(
          c.context(),
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* g = static_cast<Gathered*>(data);
            // A positive eol is the end of the list; a negative one is an error and leaves ended
            // false, so the listing fails.
            if (eol != 0) {
              g->ended = eol > 0;
              pa_threaded_mainloop_signal(g->loop, 0);
              return;
            }
            // The monitor of an output records what the computer plays, not a microphone.
            if (!info || info->monitor_of_sink != PA_INVALID_INDEX || !info->name) return;
            g->sources.push_back({info->name, info->description ? info->description : "", false});
          },
          &gathered),
      gathered.ended);
  // A nonzero context errno means the server reported an error; zero leaves the time-out as the
  // reason.
  if (!listed) {
    return std::unexpected(
        fmt::format("cannot list microphones: {}",
                    pa_context_errno(c.context()) != 0
                        ? context_error(c.context())
                        : std::string("the sound server did not answer in time")));
  }
  for (auto& source : gathered.sources) {
    // An empty default name marks nothing; otherwise only the source named exactly like the
    // default is marked.
    source.is_default = !gathered.default_name.empty() && source.name == gathered.default_name;
  }
  return std::move(gathered.sources);
}

std::expected<std::unique_ptr<Microphone>, std::string> open_microphone(
    const std::optional<std::string>& source) {
  auto connection = Connection::open();
  if (!connection) {
    return std::unexpected(fmt::format("cannot list audio devices: {}", connection.error()));
  }
  Connection& c = **connection;
  pa_stream* stream = nullptr;
  {
    Connection::Lock lock(c);
    // 48 kHz stereo signed 16-bit little-endian, the format drain hands out.
    const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, kChannels};
    stream = pa_stream_new(c.context(), "recording", &format, nullptr);
    if (!stream) {
      return std::unexpected(
          fmt::format("cannot open the microphone: {}", context_error(c.context())));
    }
    pa_stream_set_state_callback(
        stream,
        [](pa_stream*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        c.loop());
    pa_buffer_attr attr;
    // Filling with 0xff sets every field to (uint32_t)-1, which lets the server choose; only the
    // fragment size is then fixed at 3,840 bytes.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = kFragmentBytes;
    // Tears down the stream while the lock is still held; the connection itself goes with the
    // unique_ptr on return.
    const auto fail = [&](std::string text) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      return std::unexpected(std::move(text));
    };
    // Timing updates let each drain tell how long ago its sound was captured.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    // No name asks for the server's default source.
    if (pa_stream_connect_record(stream, source ? source->c_str() : nullptr, &attr, flags) < 0) {
      return fail(fmt::format("cannot open the microphone: {}", context_error(c.context())));
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    const bool done = c.wait([&] {
      state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!done) return fail("cannot start the microphone: the sound server did not answer in time");
    if (state != PA_STREAM_READY) {
      // A source name the server does not know is reported as a missing microphone rather than a
      // failure to open one.
      if (pa_context_errno(c.context()) == PA_ERR_NOENTITY) {
        return fail(fmt::format("no microphone: {}", context_error(c.context())));
      }
      return fail(fmt::format("cannot open the microphone: {}", context_error(c.context())));
    }
  }
  // The lock's scope has ended, so the microphone starts with the loop unlocked and its drain and
  // destructor can take the lock.
  return std::make_unique<PulseMicrophone>(std::move(*connection), stream);
}

}  // namespace brimlow::platform
