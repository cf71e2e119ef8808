/*
 * Wraps libdbus for the notifier. It opens a private session-bus connection, makes blocking
 * `GetCapabilities` and `Notify` calls to `org.freedesktop.Notifications`, and passes that
 * service's `ActionInvoked` and `NotificationClosed` signals to stored handlers through a single
 * connection filter. `Bus` owns an `Impl`, which holds the connection, the handlers and the
 * filter's registration. Each subscribe call adds a match rule, and the first one also installs
 * the filter. `process` polls the connection's fd beside a wake fd and then dispatches queued
 * messages, so the handlers run only there.
 */
#include "bus.hpp"

#include <poll.h>

#include <cstdlib>
#include <utility>

#include <dbus/dbus.h>
#include <fmt/format.h>
#include <ovrin-utf8/utf8.hpp>

namespace ovrin::server::notify {

namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// Caps each blocking call, so the notifier thread is stalled at most 2 s by one unanswered
// `Notify` or `GetCapabilities`.
constexpr int call_timeout_ms = 2000;

// A DBusError that frees itself.
struct ErrorSlot {
  // libdbus needs the error initialised before any call fills it. It is freed once on destruction,
  // which is why copying is deleted: a copy would free it twice.
  ErrorSlot() { dbus_error_init(&error); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { dbus_error_free(&error); }
  // Copies the name and message into owned strings before the destructor frees them. A call can
  // fail without setting the error, so an unset error still yields a generic failure.
  [[nodiscard]] BusError take() const {
    if (!dbus_error_is_set(&error)) return BusError{DBUS_ERROR_FAILED, "unknown failure"};
    return BusError{error.name, error.message ? error.message : ""};
  }
  DBusError error;
};

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

BusError out_of_memory() { return BusError{DBUS_ERROR_NO_MEMORY, "out of memory building a message"}; }

// libdbus returns null when it runs out of memory, so every caller checks the result before using
// it.
MessagePtr method_call(const char* member) {
  return MessagePtr(dbus_message_new_method_call(service_name, service_path, service_interface, member));
}

// For "ActionInvoked" this gives
// "type='signal',interface='org.freedesktop.Notifications',member='ActionInvoked'". The rule names
// no sender and no path, so it matches the signal from any of them.
std::string match_rule(std::string_view member) {
  return fmt::format("type='signal',interface='{}',member='{}'", service_interface, member);
}

// libdbus takes string arguments as a pointer to a `const char*` and copies the text into the
// message.
bool append_string(DBusMessageIter* iter, const std::string& text) {
  const char* value = text.c_str();
  return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value);
}

// One hint entry: the key and its value as a variant of the given basic type.
template <class T>
bool append_hint(DBusMessageIter* dict, const char* key, int type, const char* signature, T value) {
  // The entry is a key followed by a variant. The variant is closed and then the entry, even after
  // a failed append, so that containers are never left open.
  DBusMessageIter entry;
  DBusMessageIter variant;
  if (!dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) return false;
  bool ok = dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  if (ok) {
    ok = dbus_message_iter_append_basic(&variant, type, &value);
    // The close runs before `&& ok`, so it happens even when the append failed.
    ok = dbus_message_iter_close_container(&entry, &variant) && ok;
  }
  return dbus_message_iter_close_container(dict, &entry) && ok;
}

// Appends the arguments in the order the notification spec gives for `Notify`: app name, replaced
// id, icon, summary, body, actions as `as`, hints as `a{sv}`, and the expiry timeout as `i`.
bool append_notification(DBusMessage* message, const Notification& n, std::uint32_t replaces_id) {
  DBusMessageIter args;
  dbus_message_iter_init_append(message, &args);
  const dbus_uint32_t replaces = replaces_id;
  bool ok = append_string(&args, n.app_name) &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) && append_string(&args, n.icon) &&
            append_string(&args, n.summary) && append_string(&args, n.body);
  if (!ok) return false;

  DBusMessageIter actions;
  if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &actions)) return false;
  // Once one append fails, short-circuiting skips the rest, but the array is still closed.
  for (const auto& action : n.actions) ok = ok && append_string(&actions, action);
  ok = dbus_message_iter_close_container(&args, &actions) && ok;

  DBusMessageIter hints;
  if (!ok || !dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints)) return false;
  // `ok` is true here, because a false `ok` returned just above, so assigning it loses nothing.
  // With neither hint set, the hints dict stays empty.
  if (n.value_hint) {
    ok = append_hint<dbus_int32_t>(&hints, "value", DBUS_TYPE_INT32, DBUS_TYPE_INT32_AS_STRING, *n.value_hint);
  }
  if (n.urgency_hint) {
    ok = ok && append_hint<unsigned char>(&hints, "urgency", DBUS_TYPE_BYTE, DBUS_TYPE_BYTE_AS_STRING, *n.urgency_hint);
  }
  ok = dbus_message_iter_close_container(&args, &hints) && ok;

  const dbus_int32_t timeout = n.expire_timeout_ms;
  return ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);
}

// libdbus refuses text that is not UTF-8 by ending the process, so check it first.
bool texts_are_utf8(const Notification& n) {
  auto valid = [](const std::string& text) { return utf8::is_valid(text); };
  if (!valid(n.app_name) || !valid(n.icon) || !valid(n.summary) || !valid(n.body)) return false;
  for (const auto& action : n.actions) {
    if (!valid(action)) return false;
  }
  return true;
}

}  // namespace

std::string BusError::text() const {
  if (name.empty()) return fmt::format("d-bus: {}", message);
  return fmt::format("d-bus: {} ({})", message, name);
}

// It is heap-allocated behind `Bus`, so its address stays fixed across moves of `Bus`. The filter
// is registered with `this` as its data and depends on that.
struct Bus::Impl {
  explicit Impl(DBusConnection* c) : connection(c) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The filter is removed only if it was added. A private connection must be closed before its
  // last unref.
  ~Impl() {
    if (filter_added) dbus_connection_remove_filter(connection, &Impl::filter, this);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }

  // It always answers `NOT_YET_HANDLED`, so other handlers still see every message. Signals whose
  // arguments do not match the expected types are dropped quietly. `action` points into the
  // message, so it is valid only during the handler call.
  static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) noexcept {
    auto* self = static_cast<Impl*>(data);
    ErrorSlot error;
    dbus_uint32_t id = 0;
    if (self->on_action && dbus_message_is_signal(message, service_interface, "ActionInvoked")) {
      const char* action = nullptr;
      if (dbus_message_get_args(message, &error.error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &action,
                                DBUS_TYPE_INVALID)) {
        self->on_action(id, action);
      }
    } else if (self->on_closed && dbus_message_is_signal(message, service_interface, "NotificationClosed")) {
      dbus_uint32_t reason = 0;
      if (dbus_message_get_args(message, &error.error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason,
                                DBUS_TYPE_INVALID)) {
        self->on_closed(id, reason);
      }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // A match rule is added on every call, but the filter only once. When adding the match fails,
  // the caller does not store the handler.
  tl::expected<void, BusError> subscribe(std::string_view member) {
    ErrorSlot error;
    dbus_bus_add_match(connection, match_rule(member).c_str(), &error.error);
    if (dbus_error_is_set(&error.error)) return tl::unexpected(error.take());
    if (!filter_added) {
      if (!dbus_connection_add_filter(connection, &Impl::filter, this, nullptr)) return tl::unexpected(out_of_memory());
      filter_added = true;
    }
    return {};
  }

  tl::expected<MessagePtr, BusError> call(DBusMessage* message) {
    ErrorSlot error;
    // A null reply means a timeout, an error reply or a lost connection, and the error slot says
    // which.
    MessagePtr reply(dbus_connection_send_with_reply_and_block(connection, message, call_timeout_ms, &error.error));
    if (!reply) return tl::unexpected(error.take());
    return reply;
  }

  // Repeats until nothing is left, so every queued message passes through the filter in this one
  // call.
  void dispatch_all() {
    while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
    }
  }

  DBusConnection* connection;
  ActionHandler on_action;
  ClosedHandler on_closed;
  bool filter_added = false;
};

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bus::Bus(Bus&&) noexcept = default;
Bus& Bus::operator=(Bus&&) noexcept = default;
Bus::~Bus() = default;

tl::expected<Bus, BusError> Bus::connect_session() {
  // Turns on libdbus's locking before any connection exists. Calling it again at a later connect
  // does no harm.
  dbus_threads_init_default();
  ErrorSlot error;
  DBusConnection* connection = nullptr;
  // libdbus keeps the first session address it resolves for the life of the process;
  // reading the variable here lets every notifier follow the current environment.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    // A connection opened by address is not on the bus until it registers, which sends `Hello`. On
    // failure the private connection is closed and released here.
    connection = dbus_connection_open_private(address, &error.error);
    if (connection != nullptr && !dbus_bus_register(connection, &error.error)) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
      connection = nullptr;
    }
  } else {
    // With no address set, libdbus resolves the session bus itself.
    connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error.error);
  }
  if (connection == nullptr) return tl::unexpected(error.take());
  // Without this, libdbus would end the process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return Bus(std::make_unique<Impl>(connection));
}

tl::expected<void, BusError> Bus::subscribe_action_invoked(ActionHandler handler) {
  auto subscribed = impl_->subscribe("ActionInvoked");
  // The handler is stored only after the match rule was accepted.
  if (subscribed) impl_->on_action = std::move(handler);
  return subscribed;
}

tl::expected<void, BusError> Bus::subscribe_notification_closed(ClosedHandler handler) {
  auto subscribed = impl_->subscribe("NotificationClosed");
  if (subscribed) impl_->on_closed = std::move(handler);
  return subscribed;
}

tl::expected<std::vector<std::string>, BusError> Bus::capabilities() {
  MessagePtr message = method_call("GetCapabilities");
  if (!message) return tl::unexpected(out_of_memory());
  auto reply = impl_->call(message.get());
  if (!reply) return tl::unexpected(reply.error());
  DBusMessageIter args;
  DBusMessageIter items;
  // Only the first reply argument is checked, and it must be an array of strings.
  if (!dbus_message_iter_init(reply->get(), &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&args) != DBUS_TYPE_STRING) {
    return tl::unexpected(BusError{DBUS_ERROR_INVALID_SIGNATURE, "GetCapabilities answered without a string list"});
  }
  std::vector<std::string> capabilities;
  dbus_message_iter_recurse(&args, &items);
  // At the end of the array the type becomes `DBUS_TYPE_INVALID`, which stops the loop.
  while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
    const char* item = nullptr;
    // `item` points into the reply and is copied into a `std::string` before the reply is freed.
    dbus_message_iter_get_basic(&items, &item);
    capabilities.emplace_back(item);
    dbus_message_iter_next(&items);
  }
  return capabilities;
}

tl::expected<std::uint32_t, BusError> Bus::notify(const Notification& notification, std::uint32_t replaces_id) {
  if (!texts_are_utf8(notification)) {
    return tl::unexpected(BusError{DBUS_ERROR_INVALID_ARGS, "notification text is not valid UTF-8"});
  }
  MessagePtr message = method_call("Notify");
  // A failed message allocation and a failed append are both reported as out of memory.
  if (!message || !append_notification(message.get(), notification, replaces_id)) {
    return tl::unexpected(out_of_memory());
  }
  auto reply = impl_->call(message.get());
  if (!reply) return tl::unexpected(reply.error());
  ErrorSlot error;
  dbus_uint32_t id = 0;
  // The reply must start with a uint32, which is the id of the shown notification.
  if (!dbus_message_get_args(reply->get(), &error.error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
    return tl::unexpected(BusError{DBUS_ERROR_INVALID_SIGNATURE, "Notify answered without a notification id"});
  }
  return id;
}

tl::expected<void, BusError> Bus::process(std::chrono::milliseconds wait, int wake_fd) {
  // Dispatches what is already queued first, such as signals read during a blocking call.
  // Otherwise poll would wait on messages that were already received.
  impl_->dispatch_all();
  int bus_fd = -1;
  if (dbus_connection_get_unix_fd(impl_->connection, &bus_fd)) {
    // POLLOUT is asked for only while output is pending. A writable socket would otherwise end
    // every poll at once.
    const short bus_events = dbus_connection_has_messages_to_send(impl_->connection) ? POLLIN | POLLOUT : POLLIN;
    pollfd fds[2] = {{bus_fd, bus_events, 0}, {wake_fd, POLLIN, 0}};
    (void)poll(fds, 2, static_cast<int>(wait.count()));  // an interrupted wait is a short one
  }
  // A zero timeout makes this only move data that is ready, without blocking. It returns false
  // once the connection is closed.
  const bool open = dbus_connection_read_write(impl_->connection, 0);
  impl_->dispatch_all();
  if (!open || !dbus_connection_get_is_connected(impl_->connection)) {
    return tl::unexpected(BusError{DBUS_ERROR_DISCONNECTED, "the session bus connection was lost"});
  }
  return {};
}

}  // namespace ovrin::server::notify
