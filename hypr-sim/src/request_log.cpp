// Records every request through libwayland's protocol logger, so each protocol file gets
// recorded without doing anything itself, including requests of protocols added later.

#include <fmt/format.h>

#include "sim.hpp"

namespace hypr::sim {
namespace {

// Formats an object as its interface class and object id, for example "wl_output@5".
std::string object_text(wl_resource* resource) {
  return fmt::format("{}@{}", wl_resource_get_class(resource), wl_resource_get_id(resource));
}

// Converts one argument to JSON according to its signature letter. Fixed-point values become
// doubles, new ids their number and arrays a lowercase hex string, so the bytes 01 and ab give
// "01ab". A file descriptor is recorded only as the text "fd", and any other type letter gives
// null.
nlohmann::json argument_json(char type, const wl_argument& arg) {
  switch (type) {
    case 'i':
      return arg.i;
    case 'u':
      return arg.u;
    case 'f':
      return wl_fixed_to_double(arg.f);
    case 's':
      return arg.s == nullptr ? nlohmann::json(nullptr) : nlohmann::json(arg.s);
    case 'o':
      // Request arguments of type object hold the resource (whose first member is the
      // object), or null.
      return arg.o == nullptr ? nlohmann::json(nullptr)
                              : nlohmann::json(object_text(reinterpret_cast<wl_resource*>(arg.o)));
    case 'n':
      return arg.n;
    case 'a': {
      if (arg.a == nullptr) return nullptr;
      std::string hex;
      const auto* bytes = static_cast<const std::uint8_t*>(arg.a->data);
      for (std::size_t i = 0; i < arg.a->size; ++i) hex += fmt::format("{:02x}", bytes[i]);
      return hex;
    }
    case 'h':
      return "fd";
    default:
      return nullptr;
  }
}

void on_protocol_message(void* data, wl_protocol_logger_type direction,
                         const wl_protocol_logger_message* message) noexcept {
  // Events sent to clients are ignored, so only requests are written.
  if (direction != WL_PROTOCOL_LOGGER_REQUEST) return;
  auto* sim = static_cast<Sim*>(data);
  // The callback is noexcept, so an exception from building or writing the JSON would terminate
  // the process. It is logged here instead.
  try {
    nlohmann::json args = nlohmann::json::array();
    int index = 0;
    // In the signature, '?' marks a nullable argument and the digits give the interface version it
    // appeared in; neither is an argument of its own. The index therefore advances only on type
    // letters, so "2?os" yields an object and a string. The loop also stops at arguments_count.
    for (const char* sig = message->message->signature; *sig != '\0' && index < message->arguments_count; ++sig) {
      if (*sig == '?' || (*sig >= '0' && *sig <= '9')) continue;
      args.push_back(argument_json(*sig, message->arguments[index]));
      ++index;
    }
    pid_t pid = 0;
    // The client's process id labels the entry; if no credential is read, it stays 0.
    wl_client_get_credentials(wl_resource_get_client(message->resource), &pid, nullptr, nullptr);
    sim->recorder.write({{"source", "wayland"},
                         {"client", pid},
                         {"object", object_text(message->resource)},
                         {"interface", wl_resource_get_class(message->resource)},
                         {"request", message->message->name},
                         {"args", std::move(args)}});
  } catch (const std::exception& e) {
    log_sim.error("could not record a request", ovrin::log::kv("error", std::string_view(e.what())));
  }
}

// The listener must stay the first member so that on_client_created can cast the wl_listener
// pointer back to the whole struct and reach sim.
struct ClientWatch {
  wl_listener created{};
  Sim* sim = nullptr;
};

// A connection is recorded too, so a test can tell "never connected" from "connected and
// asked nothing".
void on_client_created(wl_listener* listener, void* data) noexcept {
  // `created` is the first member of a standard-layout struct.
  auto* watch = reinterpret_cast<ClientWatch*>(listener);
  pid_t pid = 0;
  wl_client_get_credentials(static_cast<wl_client*>(data), &pid, nullptr, nullptr);
  try {
    watch->sim->recorder.write({{"source", "wayland"},
                                {"client", pid},
                                {"interface", "wl_display"},
                                {"request", "connect"},
                                {"args", nlohmann::json::array()}});
  } catch (const std::exception& e) {
    log_sim.error("could not record a connection", ovrin::log::kv("error", std::string_view(e.what())));
  }
}

}  // namespace

void install_request_recorder(Sim& sim) {
  sim.request_logger.reset(wl_display_add_protocol_logger(sim.display.get(), &on_protocol_message, &sim));
  auto watch = std::make_shared<ClientWatch>();
  watch->sim = &sim;
  watch->created.notify = &on_client_created;
  wl_display_add_client_created_listener(sim.display.get(), &watch->created);
  sim.global_data.push_back(watch);
}

}  // namespace hypr::sim
