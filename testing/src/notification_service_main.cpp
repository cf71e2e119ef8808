// notification-service: a stand-in desktop notification service for tests and benchmarks.
//
// It owns org.freedesktop.Notifications on the bus given by --address (else the session
// bus) and answers `Notify` with a new id (the same id when the call
// replaces one) and `GetCapabilities`. Every call is written to standard output as one
// JSON line {"event":"call","method":...,"t_ns":...} with its arguments (t_ns is the
// monotonic clock). Commands on standard input, one per line, emit signals:
//   action ID KEY        ActionInvoked(ID, KEY)
//   closed ID REASON     NotificationClosed(ID, REASON)
//   bad-signal MEMBER    MEMBER with one string argument (wrong types for both signals)
//   refuse-next          answer the next Notify with an error (it is recorded "refused")
// each answered by {"event":"emitted"} once done ({"event":"error"} for a
// command it does not know). The first line is {"event":"ready"} once the name is owned.
// It never emits NotificationClosed by itself.

#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <dbus/dbus.h>
#include <nlohmann/json.hpp>

namespace {

// Bus name, object path and interface of the desktop notification protocol; the name is requested
// on the bus and the interface and path are used to match calls and build signals.
constexpr const char* name = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";

// State shared by the call filter and the command handler: ids for new notifications start at 1,
// and refuse_next is set by a command and cleared by the next well-formed Notify.
struct Service {
  DBusConnection* connection = nullptr;
  bool body_markup = true;
  std::uint32_t next_id = 1;
  bool refuse_next = false;
};

// Uses CLOCK_MONOTONIC, so t_ns values can be compared only with each other and with other
// readings of that clock, not with wall time.
std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Flushed after every line so the parent's poll sees each event as soon as it is printed rather
// than when stdio's buffer fills.
void print(nlohmann::json line) {
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A basic value inside a hint's variant, with its D-Bus type code.
nlohmann::json variant_value(DBusMessageIter* variant) {
  // The D-Bus type code is a single character, so "type" becomes a one-letter string (for example
  // "u" for UINT32); a type not handled below gets no "value" key.
  const int type = dbus_message_iter_get_arg_type(variant);
  nlohmann::json out{{"type", std::string(1, static_cast<char>(type))}};
  switch (type) {
    case DBUS_TYPE_BYTE: {
      unsigned char v = 0;
      dbus_message_iter_get_basic(variant, &v);
      out["value"] = v;
      break;
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(variant, &v);
      out["value"] = v;
      break;
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(variant, &v);
      out["value"] = v;
      break;
    }
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t v = 0;
      dbus_message_iter_get_basic(variant, &v);
      // dbus_bool_t is an integer, so it is turned into a JSON true/false.
      out["value"] = v != 0;
      break;
    }
    case DBUS_TYPE_STRING: {
      const char* v = nullptr;
      dbus_message_iter_get_basic(variant, &v);
      out["value"] = v;
      break;
    }
    default:
      break;
  }
  return out;
}

// Reads Notify's arguments (susssasa{sv}i) into `call`; false when they are not those.
bool read_notify(DBusMessage* message, nlohmann::json& call) {
  // A message with no arguments fails here.
  DBusMessageIter args;
  if (!dbus_message_iter_init(message, &args)) return false;
  // Reads one string argument into call[key] and advances; fails without advancing when the
  // current argument has another type.
  auto take_string = [&](const char* key) {
    if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING) return false;
    const char* v = nullptr;
    dbus_message_iter_get_basic(&args, &v);
    call[key] = v;
    dbus_message_iter_next(&args);
    return true;
  };
  // app_name must be followed by the UINT32 replaces_id; fields already read stay in call even on
  // failure, and the caller prints them with the error.
  if (!take_string("app_name") || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32) return false;
  dbus_uint32_t replaces = 0;
  dbus_message_iter_get_basic(&args, &replaces);
  call["replaces_id"] = replaces;
  dbus_message_iter_next(&args);
  if (!take_string("app_icon") || !take_string("summary") || !take_string("body")) return false;

  if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&args) != DBUS_TYPE_STRING) {
    return false;
  }
  DBusMessageIter items;
  dbus_message_iter_recurse(&args, &items);
  call["actions"] = nlohmann::json::array();
  // Reads the actions array, which alternates keys and labels in the protocol; an empty array
  // gives an empty JSON list.
  while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
    const char* v = nullptr;
    dbus_message_iter_get_basic(&items, &v);
    call["actions"].push_back(v);
    dbus_message_iter_next(&items);
  }
  dbus_message_iter_next(&args);

  if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&args) != DBUS_TYPE_DICT_ENTRY) {
    return false;
  }
  // items is reused for the hints dictionary; each entry must be a string key and a variant value,
  // or the whole call is rejected.
  dbus_message_iter_recurse(&args, &items);
  call["hints"] = nlohmann::json::object();
  while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    DBusMessageIter variant;
    dbus_message_iter_recurse(&items, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) return false;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) return false;
    dbus_message_iter_recurse(&entry, &variant);
    // A repeated hint key overwrites the earlier value.
    call["hints"][key] = variant_value(&variant);
    dbus_message_iter_next(&items);
  }
  dbus_message_iter_next(&args);

  if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_INT32) return false;
  dbus_int32_t timeout = 0;
  dbus_message_iter_get_basic(&args, &timeout);
  call["expire_timeout"] = timeout;
  // The call is valid only if expire_timeout is the last argument; dbus_message_iter_next returns
  // false when nothing follows.
  return !dbus_message_iter_next(&args);
}

// Takes ownership of the reply: it is queued for sending and then unreferenced; the main loop
// flushes it.
void reply(Service& service, DBusMessage* reply) {
  dbus_connection_send(service.connection, reply, nullptr);
  dbus_message_unref(reply);
}

// Installed as a connection filter, so it sees every incoming message, signals included; anything
// other than the two method calls is passed on as not handled.
DBusHandlerResult handle_call(DBusConnection*, DBusMessage* message, void* data) {
  auto& service = *static_cast<Service*>(data);
  nlohmann::json call{{"event", "call"}, {"t_ns", monotonic_ns()}};
  if (dbus_message_is_method_call(message, interface, "Notify")) {
    call["method"] = "Notify";
    // Malformed arguments are still recorded, with an "error" field, before the error reply, so a
    // test can see the attempt.
    if (!read_notify(message, call)) {
      call["error"] = "bad arguments";
      print(call);
      reply(service, dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, "bad Notify arguments"));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    // A refused Notify uses no id, and the flag is only cleared by a well-formed Notify, not by a
    // malformed one.
    if (service.refuse_next) {
      service.refuse_next = false;
      call["refused"] = true;
      print(call);
      reply(service, dbus_message_new_error(message, DBUS_ERROR_FAILED, "refused on request"));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    const dbus_uint32_t replaces = call["replaces_id"];
    // A nonzero replaces_id is returned as the id and does not advance the counter; otherwise ids
    // run 1, 2, 3 across new notifications.
    const dbus_uint32_t id = replaces != 0 ? replaces : service.next_id++;
    call["id"] = id;
    print(call);
    DBusMessage* answer = dbus_message_new_method_return(message);
    dbus_message_append_args(answer, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    reply(service, answer);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_is_method_call(message, interface, "GetCapabilities")) {
    call["method"] = "GetCapabilities";
    print(call);
    // Capabilities are constant; only "body-markup" depends on --plain-bodies.
    const char* with_markup[] = {"actions", "body", "body-markup"};
    const char* plain[] = {"actions", "body"};
    const char** list = service.body_markup ? with_markup : plain;
    // The count must equal the chosen array's length, since dbus_message_append_args reads that
    // many pointers from list.
    const int count = service.body_markup ? 3 : 2;
    DBusMessage* answer = dbus_message_new_method_return(message);
    dbus_message_append_args(answer, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, count, DBUS_TYPE_INVALID);
    reply(service, answer);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The variadic arguments are type codes each followed by a pointer to its value, ending with
// DBUS_TYPE_INVALID, as dbus_message_append_args expects.
bool emit(Service& service, const char* member, int first_type, ...) {
  DBusMessage* signal = dbus_message_new_signal(path, interface, member);
  if (signal == nullptr) return false;
  va_list args;
  va_start(args, first_type);
  const bool ok = dbus_message_append_args_valist(signal, first_type, args);
  va_end(args);
  const bool sent = ok && dbus_connection_send(service.connection, signal, nullptr);
  dbus_message_unref(signal);
  // Flushing before returning makes the signal leave before the command's "emitted" line is
  // printed, so a test that waits for that answer can expect the signal to be on its way.
  dbus_connection_flush(service.connection);
  return sent;
}

// Each command answers with exactly one "emitted" or "error" line echoing the command text; e.g.
// "action 7 default" emits ActionInvoked(7, "default"), while "closed 7" lacks a reason and
// answers "error".
void run_command(Service& service, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  bool ok = false;
  if (command == "action") {
    dbus_uint32_t id = 0;
    std::string key;
    // A missing or non-numeric field sets the stream's fail state, which makes ok false below.
    words >> id >> key;
    const char* key_text = key.c_str();
    ok = words && emit(service, "ActionInvoked", DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key_text, DBUS_TYPE_INVALID);
  } else if (command == "closed") {
    dbus_uint32_t id = 0;
    dbus_uint32_t reason = 0;
    words >> id >> reason;
    ok = words && emit(service, "NotificationClosed", DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason,
                       DBUS_TYPE_INVALID);
  } else if (command == "refuse-next") {
    // Extra words after refuse-next are ignored.
    service.refuse_next = true;
    ok = true;
  } else if (command == "bad-signal") {
    std::string member;
    words >> member;
    // A string argument where both real signals start with a UINT32 id, so a receiver sees the
    // wrong types.
    const char* text = "not an id";
    // The member name is validated before dbus_message_new_signal sees it, so an unacceptable name
    // answers "error" instead of reaching libdbus.
    ok = words && dbus_validate_member(member.c_str(), nullptr) &&
         emit(service, member.c_str(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  }
  // An unknown command leaves ok false and so also answers "error".
  print(nlohmann::json{{"event", ok ? "emitted" : "error"}, {"command", line}});
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Stand-in desktop notification service on the session bus"};
  bool plain_bodies = false;
  std::string address;
  app.add_option("--address", address, "the bus to serve on (default: the session bus)");
  app.add_flag("--plain-bodies", plain_bodies, "answer GetCapabilities without \"body-markup\"");
  CLI11_PARSE(app, argc, argv);

  Service service;
  service.body_markup = !plain_bodies;
  DBusError error;
  dbus_error_init(&error);
  // Without --address it uses the session bus; dbus_bus_get_private already registers with the bus
  // there.
  if (address.empty()) {
    service.connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  } else {
    // A connection opened by address must also be registered with the bus (the Hello call) before
    // it can own a name; a failed registration leaves the connection null, which the check below
    // reports.
    service.connection = dbus_connection_open_private(address.c_str(), &error);
    if (service.connection != nullptr && !dbus_bus_register(service.connection, &error)) service.connection = nullptr;
  }
  if (service.connection == nullptr) {
    std::fprintf(stderr, "notification-service: %s\n", error.message);
    return 1;
  }
  // Without this libdbus would end the process on disconnect; here a lost bus instead shows up as
  // a failed read_write and exit code 1.
  dbus_connection_set_exit_on_disconnect(service.connection, FALSE);
  // DO_NOT_QUEUE makes the request fail at once when another owner holds the name, instead of
  // waiting in line for it.
  const int owned = dbus_bus_request_name(service.connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "notification-service: cannot own %s: %s\n", name,
                 dbus_error_is_set(&error) ? error.message : "taken");
    return 1;
  }
  // The filter is installed and "ready" printed only after the name is owned, so ready tells the
  // test that calls will reach this process.
  dbus_connection_add_filter(service.connection, handle_call, &service, nullptr);
  print(nlohmann::json{{"event", "ready"}});

  int bus_fd = -1;
  dbus_connection_get_unix_fd(service.connection, &bus_fd);
  std::string input;
  for (;;) {
    // Dispatches every message already read (each through handle_call) before waiting again, so
    // none sits until the next poll wakeup.
    while (dbus_connection_dispatch(service.connection) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    // Sends replies and signals queued by the handlers before blocking in poll.
    dbus_connection_flush(service.connection);
    pollfd fds[2] = {{bus_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Wakes at least once a second even when nothing arrives; a failed poll (e.g. interrupted by a
    // signal) just loops.
    if (poll(fds, 2, 1000) < 0) continue;
    // A zero timeout makes libdbus read and write what is available without blocking; false means
    // the bus connection is gone.
    if (fds[0].revents != 0 && !dbus_connection_read_write(service.connection, 0)) return 1;
    if (fds[1].revents != 0) {
      char buffer[4096];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      // End of input ends the program with code 0, so the test stops it by closing the pipe.
      if (got <= 0) return 0;  // the test closed our input: done
      input.append(buffer, static_cast<std::size_t>(got));
      // Runs each complete line as a command and keeps a trailing partial line in input until its
      // newline arrives.
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        run_command(service, input.substr(0, end));
        input.erase(0, end + 1);
      }
    }
  }
}
