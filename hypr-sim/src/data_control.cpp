// ext_data_control_manager_v1: one regular selection, announced to every data-control
// device as a fresh offer (data_offer, its types, selection), the way compositors echo a
// selection back to the client that set it. No primary selection.
//
// Test controls (see hypr-sim --help): "selection" makes another client own the selection,
// "receive-data" sets the bytes such a selection writes on receive, "paste" makes another
// client paste a client-owned selection and records what it read, "finish-data-devices"
// ends every device.

#include <ext-data-control-v1-server-protocol.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "sim.hpp"

namespace hypr::sim {
namespace {

struct DataControl;

// A client's ext_data_control_source_v1.
struct Source {
  // Back-pointer that source_destroyed uses to reach the sources map and the devices.
  DataControl* owner;
  wl_resource* resource;
  std::vector<std::string> types;
  // Set by set_selection; afterwards, a further offer or a second set_selection on this source is
  // a protocol error.
  bool used = false;
};

// One selection as the compositor holds it: a client's source, or one injected by a test.
struct Selection {
  std::vector<std::string> types;
  // Only sources_by_id owns the Source. Once source_destroyed erases it, lock() fails for every
  // Selection and Offer still holding this pointer.
  std::weak_ptr<Source> source;  // empty for an injected selection
  bool injected = false;
};

// Moves bytes between the stand-in and a pipe without blocking the event loop.
struct PipeJob {
  DataControl* owner = nullptr;
  int fd = -1;
  wl_event_source* event_source = nullptr;
  // For a write job, a short write leaves the unwritten tail here; for a read job, the read chunks
  // are appended.
  std::string bytes;      // writing: what is left to write; reading: what was read
  std::string mime;       // reading: the type pasted
  bool reading = false;
};

struct DataControl {
  Sim* sim;
  // Raw device resources; forget_device removes each one when it is destroyed.
  std::vector<wl_resource*> devices;
  // Shared with the offers, so an old offer keeps receiving from the selection it announced, not
  // from whatever is current.
  std::shared_ptr<Selection> selection;
  // The key is the resource pointer printed as text; set_selection looks up a client's source
  // resource here, and one not found is ignored.
  std::map<std::string, std::shared_ptr<Source>> sources_by_id;  // keyed by resource text
  // Looked up when a receive arrives, so changes also reach offers already announced; a type with
  // no entry sends nothing.
  std::map<std::string, std::string> receive_data;                // injected selection's bytes per type
  // Owns every job; each event source holds a raw pointer to its job.
  std::vector<std::unique_ptr<PipeJob>> jobs;
  wl_listener display_destroyed{};

  void drop_jobs() {
    for (auto& job : jobs) {
      // Each event source is removed before its descriptor is closed, so the loop never watches a
      // closed fd.
      if (job->event_source != nullptr) wl_event_source_remove(job->event_source);
      if (job->fd >= 0) close(job->fd);
    }
    jobs.clear();
  }
};

std::string key_of(wl_resource* resource) { return fmt::format("{}", static_cast<const void*>(resource)); }

DataControl* owner_of(wl_resource* resource) { return static_cast<DataControl*>(wl_resource_get_user_data(resource)); }

// Read jobs are recorded as "pasted" with whatever arrived, even when the read ended in an error.
// erase_if destroys the job, so `job` must not be used after this.
void finish_job(DataControl& dc, PipeJob* job) {
  if (job->reading) {
    dc.sim->recorder.write({{"source", "control"},
                            {"interface", "hypr_sim_control"},
                            {"request", "pasted"},
                            {"args", {job->mime, job->bytes}}});
  }
  if (job->event_source != nullptr) wl_event_source_remove(job->event_source);
  if (job->fd >= 0) close(job->fd);
  std::erase_if(dc.jobs, [job](const auto& j) { return j.get() == job; });
}

// Drains or fills the pipe until it would block. Returning 0 without finishing keeps the job
// waiting for the next wakeup, and any other outcome finishes it.
int on_job_ready(int fd, std::uint32_t /*mask*/, void* data) noexcept {
  auto* job = static_cast<PipeJob*>(data);
  auto& dc = *job->owner;
  if (job->reading) {
    char buffer[65536];
    while (true) {
      const auto n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        job->bytes.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // EINTR is treated like EAGAIN: the job waits for the loop's next wakeup instead of retrying
      // at once.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
      break;  // end of file or failure
    }
  } else {
    // A write job that starts with no bytes skips the loop and finishes at once, so closing the
    // pipe gives the reader an immediate end of file.
    while (!job->bytes.empty()) {
      const auto n = write(fd, job->bytes.data(), job->bytes.size());
      if (n > 0) {
        job->bytes.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
      // A zero-byte write or an error such as a closed reading end ends the job with the rest
      // unwritten.
      break;  // the reader went away
    }
  }
  finish_job(dc, job);
  return 0;
}

// Takes ownership of fd: it ends up in the job, or it is closed when the event source cannot be
// added.
void start_job(DataControl& dc, int fd, std::string bytes, std::string mime, bool reading) {
  // Non-blocking, so on_job_ready's loops stop with EAGAIN instead of stalling the event loop.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto job = std::make_unique<PipeJob>();
  job->owner = &dc;
  job->fd = fd;
  job->bytes = std::move(bytes);
  job->mime = std::move(mime);
  job->reading = reading;
  // Reads wait for readable and writes for writable, matching the direction of the job.
  job->event_source = wl_event_loop_add_fd(dc.sim->loop(), fd, reading ? WL_EVENT_READABLE : WL_EVENT_WRITABLE,
                                           &on_job_ready, job.get());
  if (job->event_source == nullptr) {
    close(fd);
    return;
  }
  dc.jobs.push_back(std::move(job));
}

// ---- offers ----

struct Offer {
  DataControl* dc;
  std::shared_ptr<Selection> selection;
};

Offer* offer_of(wl_resource* resource) { return static_cast<Offer*>(wl_resource_get_user_data(resource)); }

void receive(wl_client* /*client*/, wl_resource* resource, const char* mime, std::int32_t fd) noexcept {
  auto* offer = offer_of(resource);
  if (auto source = offer->selection->source.lock()) {
    ext_data_control_source_v1_send_send(source->resource, mime, fd);
    close(fd);
  } else if (offer->selection->injected) {
    // The owner of an injected selection is the stand-in itself.
    const auto found = offer->dc->receive_data.find(mime);
    // A type with no receive_data entry writes an empty string, so the job finishes on the first
    // writable wakeup and the reader gets no bytes.
    start_job(*offer->dc, fd, found == offer->dc->receive_data.end() ? std::string{} : found->second, mime, false);
  } else {
    close(fd);  // its source is gone
  }
}

const struct ext_data_control_offer_v1_interface kOfferImpl = {
    .receive = &receive,
    .destroy = [](wl_client*, wl_resource* resource) noexcept { wl_resource_destroy(resource); },
};

// Each call creates a new server-side offer (id 0) for the device, so every selection change gives
// every device a fresh offer, while earlier offers keep their own Selection.
void announce(DataControl& dc, wl_resource* device) {
  if (!dc.selection) {
    // An empty selection is announced as a null offer.
    ext_data_control_device_v1_send_selection(device, nullptr);
    return;
  }
  wl_resource* resource = wl_resource_create(wl_resource_get_client(device), &ext_data_control_offer_v1_interface,
                                             wl_resource_get_version(device), 0);
  if (resource == nullptr) {
    wl_resource_post_no_memory(device);
    return;
  }
  // The Offer shares the Selection and is deleted with its resource, which drops its share.
  wl_resource_set_implementation(resource, &kOfferImpl, new Offer{&dc, dc.selection},
                                 [](wl_resource* r) noexcept { delete offer_of(r); });
  // The order is data_offer, then each type, then selection, so the client knows the offer's types
  // before the offer becomes the selection.
  ext_data_control_device_v1_send_data_offer(device, resource);
  for (const auto& type : dc.selection->types) ext_data_control_offer_v1_send_offer(resource, type.c_str());
  ext_data_control_device_v1_send_selection(device, resource);
}

// The new selection replaces the old one; a client source that loses it is cancelled.
void replace_selection(DataControl& dc, std::shared_ptr<Selection> next) {
  // The new selection is installed first, so the announcements below describe it.
  auto previous = std::exchange(dc.selection, std::move(next));
  if (previous) {
    auto old_source = previous->source.lock();
    auto new_source = dc.selection ? dc.selection->source.lock() : nullptr;
    // Only a client source that actually lost the selection is cancelled. Replacing it with an
    // injected selection, or clearing it, cancels it; an injected previous selection has no source
    // to cancel.
    if (old_source && old_source != new_source) ext_data_control_source_v1_send_cancelled(old_source->resource);
  }
  // The setter's own devices are announced too, which echoes the selection back to it.
  for (wl_resource* device : dc.devices) announce(dc, device);
}

// ---- sources ----

Source* source_of(wl_resource* resource) { return static_cast<Source*>(wl_resource_get_user_data(resource)); }

const struct ext_data_control_source_v1_interface kSourceImpl = {
    .offer =
        [](wl_client*, wl_resource* resource, const char* mime) noexcept {
          auto* source = source_of(resource);
          // Once set_selection has used the source, its type list is frozen, so any later offer is
          // a protocol error.
          if (source->used) {
            wl_resource_post_error(resource, EXT_DATA_CONTROL_SOURCE_V1_ERROR_INVALID_OFFER,
                                   "offer after the source was used");
            return;
          }
          source->types.emplace_back(mime);
        },
    .destroy = [](wl_client*, wl_resource* resource) noexcept { wl_resource_destroy(resource); },
};

void source_destroyed(wl_resource* resource) noexcept {
  auto* source = source_of(resource);
  auto& dc = *source->owner;
  // Sources not in the map are left alone.
  const auto found = dc.sources_by_id.find(key_of(resource));
  if (found == dc.sources_by_id.end()) return;
  // Compared before the erase, because once the map's shared_ptr is gone, lock() can no longer
  // match it.
  const bool was_selection = dc.selection && dc.selection->source.lock() == found->second;
  dc.sources_by_id.erase(found);
  // A selection whose source goes away is cleared, as compositors do (nothing to cancel).
  if (was_selection) {
    // The selection is cleared without a cancelled event, since its source no longer exists.
    dc.selection.reset();
    for (wl_resource* device : dc.devices) announce(dc, device);
  }
}

// ---- devices ----

void set_selection(wl_client* /*client*/, wl_resource* device, wl_resource* source_resource) noexcept {
  auto& dc = *owner_of(device);
  // A null source clears the selection; replace_selection then cancels the previous client source.
  if (source_resource == nullptr) {
    replace_selection(dc, nullptr);
    return;
  }
  auto found = dc.sources_by_id.find(key_of(source_resource));
  // A source resource that is not in sources_by_id is ignored without an error.
  if (found == dc.sources_by_id.end()) return;
  auto& source = found->second;
  if (source->used) {
    wl_resource_post_error(device, EXT_DATA_CONTROL_DEVICE_V1_ERROR_USED_SOURCE, "source used twice");
    return;
  }
  source->used = true;
  // The types are copied at this moment; the used flag prevents any later offer on this source.
  replace_selection(dc, std::make_shared<Selection>(Selection{source->types, source, false}));
}

void forget_device(wl_resource* resource) noexcept {
  auto& devices = owner_of(resource)->devices;
  // Removes every entry for the resource, so a destroyed device is never announced to again.
  devices.erase(std::remove(devices.begin(), devices.end(), resource), devices.end());
}

const struct ext_data_control_device_v1_interface kDeviceImpl = {
    .set_selection = &set_selection,
    .destroy = [](wl_client*, wl_resource* resource) noexcept { wl_resource_destroy(resource); },
    .set_primary_selection =
        [](wl_client*, wl_resource*, wl_resource*) noexcept {
          // No primary selection here: ignored, as the protocol allows.
        },
};

// ---- manager ----

const struct ext_data_control_manager_v1_interface kManagerImpl = {
    .create_data_source =
        [](wl_client* client, wl_resource* manager, std::uint32_t id) noexcept {
          auto& dc = *owner_of(manager);
          wl_resource* resource = wl_resource_create(client, &ext_data_control_source_v1_interface,
                                                     wl_resource_get_version(manager), id);
          if (resource == nullptr) {
            wl_client_post_no_memory(client);
            return;
          }
          // The map holds the only owning pointer, and the resource's user data is a raw pointer
          // into it that source_destroyed resolves through the map.
          auto source = std::make_shared<Source>(Source{&dc, resource, {}, false});
          dc.sources_by_id[key_of(resource)] = source;
          wl_resource_set_implementation(resource, &kSourceImpl, source.get(), &source_destroyed);
        },
    .get_data_device =
        [](wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource* /*seat*/) noexcept {
          auto& dc = *owner_of(manager);
          wl_resource* device = wl_resource_create(client, &ext_data_control_device_v1_interface,
                                                   wl_resource_get_version(manager), id);
          if (device == nullptr) {
            wl_client_post_no_memory(client);
            return;
          }
          // The device's user data is the DataControl, which set_selection and forget_device read
          // back.
          wl_resource_set_implementation(device, &kDeviceImpl, &dc, &forget_device);
          dc.devices.push_back(device);
          // A new device hears the current selection, or a null one, right away.
          announce(dc, device);
        },
    .destroy = [](wl_client*, wl_resource* resource) noexcept { wl_resource_destroy(resource); },
};

void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) noexcept {
  wl_resource* resource =
      wl_resource_create(client, &ext_data_control_manager_v1_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  // `data` is the DataControl given to wl_global_create, and the manager's requests read it back
  // through owner_of.
  wl_resource_set_implementation(resource, &kManagerImpl, data, nullptr);
}

// ---- controls ----

std::string selection_control(DataControl& dc, ControlArgs args) {
  // Every argument becomes a type, including duplicates, in the order given.
  std::vector<std::string> types(args.begin(), args.end());
  if (types.empty()) {
    replace_selection(dc, nullptr);
  } else {
    // An injected selection has no source, so receive answers it from receive_data.
    replace_selection(dc, std::make_shared<Selection>(Selection{std::move(types), {}, true}));
  }
  return "ok";
}

std::string receive_data_control(DataControl& dc, ControlArgs parts) {
  // Later uses of the same MIME replace the stored bytes.
  if (parts.size() != 2) return "error: usage: receive-data MIME FILE";
  std::ifstream in(std::string(parts[1]), std::ios::binary);
  if (!in) return fmt::format("error: cannot read {}", parts[1]);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The whole file is kept in memory and written out on every receive of that type.
  dc.receive_data[std::string(parts[0])] = bytes.str();
  return "ok";
}

std::string paste_control(DataControl& dc, ControlArgs parts) {
  // Exactly one argument, the MIME type, is accepted.
  if (parts.size() != 1) return "error: usage: paste MIME";
  // An injected selection has no client source, so it cannot be pasted.
  auto source = dc.selection ? dc.selection->source.lock() : nullptr;
  if (!source) return "error: no client owns the selection";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fmt::format("error: pipe: {}", std::strerror(errno));
  const std::string mime(parts[0]);
  // The write end goes to the owning client, and our copy is closed, so the read job sees end of
  // file once the client closes its end. The reply comes before the data arrives; the "pasted"
  // record follows when the read finishes.
  ext_data_control_source_v1_send_send(source->resource, mime.c_str(), fds[1]);
  close(fds[1]);
  start_job(dc, fds[0], {}, mime, true);
  return "ok";
}

std::string finish_control(DataControl& dc) {
  // Devices stay in the list after finished, so the count covers all of them, and later
  // announcements still go to them.
  for (wl_resource* device : dc.devices) ext_data_control_device_v1_send_finished(device);
  return fmt::format("ok {}", dc.devices.size());
}

}  // namespace

bool add_data_control_global(Sim& sim, std::uint32_t version) {
  auto dc = std::make_shared<DataControl>();
  dc->sim = &sim;
  // global_data keeps the DataControl alive, so the raw pointers captured below stay valid while
  // the Sim lives.
  sim.global_data.push_back(dc);
  // Pipe jobs live in the display's event loop, so they go before it does.
  dc->display_destroyed.notify = [](wl_listener* listener, void*) noexcept {
    DataControl* self = wl_container_of(listener, self, display_destroyed);
    self->drop_jobs();
  };
  wl_display_add_destroy_listener(sim.display.get(), &dc->display_destroyed);
  DataControl* raw = dc.get();
  sim.controls.emplace("selection", [raw](ControlArgs args) { return selection_control(*raw, args); });
  sim.controls.emplace("receive-data", [raw](ControlArgs args) { return receive_data_control(*raw, args); });
  sim.controls.emplace("paste", [raw](ControlArgs args) { return paste_control(*raw, args); });
  sim.controls.emplace("finish-data-devices", [raw](ControlArgs) { return finish_control(*raw); });
  // The DataControl is the global's data, which bind_manager passes to each manager resource.
  if (wl_global_create(sim.display.get(), &ext_data_control_manager_v1_interface, static_cast<int>(version), raw,
                       &bind_manager) == nullptr) {
    log_sim.error("cannot create ext_data_control_manager_v1 global");
    return false;
  }
  return true;
}

}  // namespace hypr::sim
