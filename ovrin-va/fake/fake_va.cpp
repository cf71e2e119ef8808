/*
 * Stands in for libva behind the VaApi function table. Each entry point is a static function of
 * Impl that logs its call name, may answer an injected failure status, and hands out or retires
 * ids for configs, contexts, surfaces, buffers and images. All of them reach the one live FakeVa
 * through a file-level pointer that the constructor sets and the destructor clears, so only one
 * fake exists at a time and it must outlive every call made through api(). Turning `recording` off
 * stops call logging, failure injection, lifetime tracking and most buffer keeping, but ids are
 * still handed out. fail() arms a rule keyed to a future call count, and enter() spends it once.
 * alive() reports what was made and not yet destroyed.
 */
#include "ovrin-va/fake_va.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace ovrin::va {
namespace {

FakeVa* current = nullptr;

}  // namespace

struct FakeVa::Impl {
  static FakeVa& fake() { return *current; }

  // Records the call; answers the injected status when a rule says so.
  static VAStatus enter(std::string_view call) {
    FakeVa& f = fake();
    // With recording off, a call is neither logged nor counted, so no rule can fire on it; armed
    // rules keep waiting.
    if (!f.recording) return VA_STATUS_SUCCESS;
    f.calls.emplace_back(call);
    // Counts start at 1 for each call name, so a rule with at == 3 fires on the third recorded
    // call of that name.
    const int n = ++f.counts_[std::string(call)];
    // Only the first matching rule answers, and it is erased so it answers once; the return right
    // after erase keeps the invalidated iterator from being used.
    for (auto it = f.rules_.begin(); it != f.rules_.end(); ++it) {
      if (it->call == call && it->at == n) {
        const VAStatus status = it->status;
        f.rules_.erase(it);
        return status;
      }
    }
    return VA_STATUS_SUCCESS;
  }

  static std::uint32_t make(std::string_view kind) {
    FakeVa& f = fake();
    // One counter serves every kind, so a config and a surface never share an id.
    const std::uint32_t id = f.next_id_++;
    // Live entries are keyed "kind id", for example "surface 7", the same text destroy() builds to
    // find them.
    if (f.recording) f.live_.insert(fmt::format("{} {}", kind, id));
    return id;
  }

  static void destroy(std::string_view kind, std::uint32_t id) {
    FakeVa& f = fake();
    if (!f.recording) return;
    const std::string name = fmt::format("{} {}", kind, id);
    // A name that is not live (destroyed twice, never made, or made while recording was off) goes
    // to bad_destroys instead of destroyed.
    if (f.live_.erase(name) == 0) {
      f.bad_destroys.push_back(name);
    } else {
      f.destroyed.push_back(name);
    }
  }

  static VADisplay get_display_drm(int /*fd*/) {
    static_cast<void>(enter("vaGetDisplayDRM"));
    // The display handle is the fake itself unless no_display makes it null.
    return fake().no_display ? nullptr : current;
  }
  static VAMessageCallback set_error_callback(VADisplay, VAMessageCallback callback, void*) {
    static_cast<void>(enter("vaSetErrorCallback"));
    // The callback is kept in error_callback, and null is reported as the previous callback.
    fake().error_callback = callback;
    return nullptr;
  }
  static VAMessageCallback set_info_callback(VADisplay, VAMessageCallback callback, void*) {
    static_cast<void>(enter("vaSetInfoCallback"));
    fake().info_callback = callback;
    return nullptr;
  }
  static VAStatus initialize(VADisplay, int* major, int* minor) {
    // A failed initialise is counted in initialize_failed_ rather than open_displays, so terminate
    // can pair with it later.
    if (VAStatus s = enter("vaInitialize")) {
      ++fake().initialize_failed_;
      return s;
    }
    *major = 1;
    *minor = 17;
    // Each success opens one more display and clears terminated.
    ++fake().open_displays;
    fake().terminated = false;
    return VA_STATUS_SUCCESS;
  }
  static VAStatus terminate(VADisplay) {
    static_cast<void>(enter("vaTerminate"));
    FakeVa& f = fake();
    // A display that failed to initialise is terminated too; it counts as never opened.
    if (f.open_displays > 0 && f.initialize_failed_ == 0) {
      // terminated becomes true only when the last open display closes. After two successful
      // initialises, the first terminate leaves one open and terminated false, and the second sets
      // it true.
      f.terminated = --f.open_displays == 0;
    } else if (f.initialize_failed_ > 0) {
      // While failed initialises are outstanding, terminate retires one of those first, even if
      // displays are open, and leaves open_displays as it is.
      --f.initialize_failed_;
      f.terminated = f.open_displays == 0;
    } else {
      // A terminate with nothing open or failed is a bad destroy, yet "display" is still appended
      // to destroyed below.
      f.bad_destroys.emplace_back("display");
    }
    f.destroyed.emplace_back("display");
    return VA_STATUS_SUCCESS;
  }
  static const char* query_vendor_string(VADisplay) {
    static_cast<void>(enter("vaQueryVendorString"));
    // The pointer is into the fake's own string, so it is valid only while vendor is unchanged and
    // the fake lives.
    return fake().vendor.c_str();
  }

  // Callers size the profile array from this; query_config_profiles copies at most 32 entries into
  // it.
  static int max_num_profiles(VADisplay) { return 32; }
  static VAStatus query_config_profiles(VADisplay, VAProfile* list, int* count) {
    if (VAStatus s = enter("vaQueryConfigProfiles")) return s;
    const auto& p = fake().profiles;
    std::copy_n(p.begin(), std::min<std::size_t>(p.size(), 32), list);
    *count = static_cast<int>(p.size());
    return VA_STATUS_SUCCESS;
  }
  static int max_num_entrypoints(VADisplay) { return 16; }
  static VAStatus query_config_entrypoints(VADisplay, VAProfile, VAEntrypoint* list, int* count) {
    if (VAStatus s = enter("vaQueryConfigEntrypoints")) return s;
    const auto& e = fake().entrypoints;
    std::copy_n(e.begin(), std::min<std::size_t>(e.size(), 16), list);
    *count = static_cast<int>(e.size());
    return VA_STATUS_SUCCESS;
  }
  static VAStatus get_config_attributes(VADisplay, VAProfile, VAEntrypoint entrypoint,
                                        VAConfigAttrib* list, int count) {
    if (VAStatus s = enter("vaGetConfigAttributes")) return s;
    for (int i = 0; i < count; ++i) {
      // Lookups key on entrypoint and attribute type, not profile; anything the test did not set
      // answers VA_ATTRIB_NOT_SUPPORTED.
      const auto it = fake().attributes.find({entrypoint, list[i].type});
      list[i].value = it == fake().attributes.end() ? VA_ATTRIB_NOT_SUPPORTED : it->second;
    }
    return VA_STATUS_SUCCESS;
  }

  static VAStatus create_config(VADisplay, VAProfile profile, VAEntrypoint entrypoint,
                                VAConfigAttrib* list, int count, VAConfigID* id) {
    if (VAStatus s = enter("vaCreateConfig")) return s;
    *id = make("config");
    // The attributes are copied because the caller's array need not outlive the call.
    fake().configs[*id] = Config{profile, entrypoint, std::vector(list, list + count)};
    return VA_STATUS_SUCCESS;
  }
  static VAStatus destroy_config(VADisplay, VAConfigID id) {
    static_cast<void>(enter("vaDestroyConfig"));
    destroy("config", id);
    return VA_STATUS_SUCCESS;
  }
  static VAStatus create_context(VADisplay, VAConfigID config, int width, int height, int,
                                 VASurfaceID* targets, int count, VAContextID* id) {
    if (VAStatus s = enter("vaCreateContext")) return s;
    *id = make("context");
    fake().contexts[*id] = Context{config, width, height, std::vector(targets, targets + count)};
    return VA_STATUS_SUCCESS;
  }
  static VAStatus destroy_context(VADisplay, VAContextID id) {
    static_cast<void>(enter("vaDestroyContext"));
    destroy("context", id);
    return VA_STATUS_SUCCESS;
  }
  static VAStatus create_surfaces(VADisplay, unsigned int format, unsigned int width,
                                  unsigned int height, VASurfaceID* out, unsigned int count,
                                  VASurfaceAttrib* attributes, unsigned int attribute_count) {
    if (VAStatus s = enter("vaCreateSurfaces")) return s;
    for (unsigned int i = 0; i < count; ++i) {
      // Each surface gets its own id and its own copy of the shared attribute list.
      out[i] = make("surface");
      fake().surfaces[out[i]] =
          Surface{format, width, height, std::vector(attributes, attributes + attribute_count)};
    }
    return VA_STATUS_SUCCESS;
  }
  static VAStatus destroy_surfaces(VADisplay, VASurfaceID* list, int count) {
    static_cast<void>(enter("vaDestroySurfaces"));
    // Ids are retired one by one, so a single unknown id among several adds only that one to
    // bad_destroys.
    for (int i = 0; i < count; ++i) destroy("surface", list[i]);
    return VA_STATUS_SUCCESS;
  }
  static VAStatus create_buffer(VADisplay, VAContextID context, VABufferType type,
                                unsigned int size, unsigned int elements, void* data,
                                VABufferID* id) {
    if (VAStatus s = enter("vaCreateBuffer")) return s;
    *id = make("buffer");
    // With recording off, only coded buffers are stored, since map_buffer needs them. Other data
    // is at most copied into one reused scratch vector that grows and never shrinks: size 16 with
    // 4 elements needs 64 bytes.
    if (!fake().recording && type != VAEncCodedBufferType) {
      if (fake().copy_buffer_data && data != nullptr) {
        std::vector<std::uint8_t>& scratch = fake().scratch_;
        // The product is taken in size_t, so it does not wrap at 32 bits.
        const std::size_t bytes = static_cast<std::size_t>(size) * elements;
        if (scratch.size() < bytes) scratch.resize(bytes);
        std::memcpy(scratch.data(), data, bytes);
      }
      return VA_STATUS_SUCCESS;
    }
    Buffer buffer{context, type, size * elements, {}};
    // Null data leaves the buffer's bytes empty, while its recorded size stays size * elements.
    if (data != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      buffer.data.assign(bytes, bytes + static_cast<std::size_t>(size) * elements);
    }
    fake().buffers[*id] = std::move(buffer);
    return VA_STATUS_SUCCESS;
  }
  static VAStatus destroy_buffer(VADisplay, VABufferID id) {
    static_cast<void>(enter("vaDestroyBuffer"));
    destroy("buffer", id);
    return VA_STATUS_SUCCESS;
  }
  static VAStatus map_buffer(VADisplay, VABufferID id, void** data) {
    if (VAStatus s = enter("vaMapBuffer")) return s;
    FakeVa& f = fake();
    // at() throws std::out_of_range for an id that was never stored, including non-coded buffers
    // created while recording was off.
    Buffer& buffer = f.buffers.at(id);
    if (buffer.type == VAEncCodedBufferType) {
      // A coded buffer maps to a chain rebuilt from coded_segments on every map. Each segment
      // links to the next and the last to null, and a segment without bytes gets size 0 and a null
      // buf. The chain's pointers hold until the next coded map rebuilds it.
      f.mapped_segments_.assign(f.coded_segments.size(), VACodedBufferSegment{});
      for (std::size_t i = 0; i < f.coded_segments.size(); ++i) {
        Segment& segment = f.coded_segments[i];
        VACodedBufferSegment& out = f.mapped_segments_[i];
        out.size = segment.bytes ? static_cast<std::uint32_t>(segment.bytes->size()) : 0;
        out.buf = segment.bytes ? segment.bytes->data() : nullptr;
        out.status = segment.status;
        out.next = i + 1 < f.coded_segments.size() ? &f.mapped_segments_[i + 1] : nullptr;
      }
      *data = f.mapped_segments_.empty() ? nullptr : f.mapped_segments_.data();
    } else {
      *data = buffer.data.data();
    }
    return VA_STATUS_SUCCESS;
  }
  static VAStatus unmap_buffer(VADisplay, VABufferID) {
    static_cast<void>(enter("vaUnmapBuffer"));
    return VA_STATUS_SUCCESS;
  }
  // Sync calls do nothing except log themselves and possibly answer an injected failure.
  static VAStatus sync_buffer(VADisplay, VABufferID, std::uint64_t) { return enter("vaSyncBuffer"); }
  static VAStatus sync_surface(VADisplay, VASurfaceID) { return enter("vaSyncSurface"); }
  static VAStatus export_surface_handle(VADisplay, VASurfaceID, std::uint32_t, std::uint32_t,
                                        void* descriptor) {
    if (VAStatus s = enter("vaExportSurfaceHandle")) return s;
    FakeVa& f = fake();
    VADRMPRIMESurfaceDescriptor out = f.prime;
    for (auto& object : out.objects) {
      // Only objects whose fd equals new_memfd get a fresh memfd, which is listed in exported_fds.
      // Every other object keeps prime's fd as it is.
      if (object.fd != new_memfd) continue;
      object.fd = ::memfd_create("fake-va-object", MFD_CLOEXEC);
      f.exported_fds.push_back(object.fd);
    }
    // The caller's descriptor receives a full copy of the VADRMPRIMESurfaceDescriptor.
    std::memcpy(descriptor, &out, sizeof out);
    return VA_STATUS_SUCCESS;
  }

  static VAImage make_image(unsigned int width, unsigned int height) {
    FakeVa& f = fake();
    VAImage image{};
    image.image_id = make("image");
    image.format.fourcc = VA_FOURCC_NV12;
    image.width = static_cast<std::uint16_t>(width);
    image.height = static_cast<std::uint16_t>(height);
    // Worked case with width 64, height 32 and no extra pitch: pitch 64, offsets[0] 5, offsets[1]
    // 5 + 2048 + 7 = 2060, and data_size 2060 + 64 * 16 = 3084. The second plane rounds odd
    // heights up, so a height of 5 gives it 3 rows.
    const std::uint32_t pitch = width + f.image_pitch_extra;
    image.num_planes = 2;
    image.pitches[0] = pitch;
    image.pitches[1] = pitch;
    image.offsets[0] = 5;
    image.offsets[1] = 5 + pitch * height + 7;
    image.data_size = image.offsets[1] + pitch * (height - height / 2);
    // The image's bytes live in a buffer with its own id, live as "buffer" when recording, which
    // destroy_image retires together with the image.
    VABufferID buffer = make("buffer");
    Buffer data{0, VAImageBufferType, image.data_size, std::vector<std::uint8_t>(image.data_size)};
    for (std::size_t i = 0; i < data.data.size(); ++i) data.data[i] = image_byte(i);
    f.buffers[buffer] = std::move(data);
    image.buf = buffer;
    f.images_[image.image_id] = Image{image};
    return image;
  }
  static VAStatus derive_image(VADisplay, VASurfaceID surface, VAImage* image) {
    if (VAStatus s = enter("vaDeriveImage")) return s;
    // at() throws for a surface id that create_surfaces never stored.
    const Surface& s = fake().surfaces.at(surface);
    *image = make_image(s.width, s.height);
    return VA_STATUS_SUCCESS;
  }
  static VAStatus create_image(VADisplay, VAImageFormat*, int width, int height, VAImage* image) {
    if (VAStatus s = enter("vaCreateImage")) return s;
    *image = make_image(static_cast<unsigned>(width), static_cast<unsigned>(height));
    return VA_STATUS_SUCCESS;
  }
  static VAStatus get_image(VADisplay, VASurfaceID, int, int, unsigned int, unsigned int, VAImageID) {
    // Nothing is copied; only the call and any injected status are visible.
    return enter("vaGetImage");
  }
  static VAStatus destroy_image(VADisplay, VAImageID id) {
    static_cast<void>(enter("vaDestroyImage"));
    auto it = fake().images_.find(id);
    // Images made by make_image are always in images_, whatever the recording flag, so their data
    // buffer is retired here.
    if (it != fake().images_.end()) destroy("buffer", it->second.image.buf);
    destroy("image", id);
    return VA_STATUS_SUCCESS;
  }

  static VAStatus begin_picture(VADisplay, VAContextID context, VASurfaceID target) {
    if (VAStatus s = enter("vaBeginPicture")) return s;
    if (!fake().recording) return VA_STATUS_SUCCESS;
    // render_picture appends to the last Picture, so each picture holds the buffers rendered after
    // its begin call.
    fake().pictures.push_back(Picture{context, target, {}});
    return VA_STATUS_SUCCESS;
  }
  static VAStatus render_picture(VADisplay, VAContextID, VABufferID* list, int count) {
    if (VAStatus s = enter("vaRenderPicture")) return s;
    if (!fake().recording) return VA_STATUS_SUCCESS;
    auto& picture = fake().pictures.back().buffers;
    picture.insert(picture.end(), list, list + count);
    return VA_STATUS_SUCCESS;
  }
  static VAStatus end_picture(VADisplay, VAContextID) { return enter("vaEndPicture"); }

  // The table is static and constexpr, so every fake hands out the same functions, and they find
  // the current fake through `current`.
  static constexpr VaApi table{
      .get_display_drm = get_display_drm,
      .set_error_callback = set_error_callback,
      .set_info_callback = set_info_callback,
      .initialize = initialize,
      .terminate = terminate,
      .query_vendor_string = query_vendor_string,
      // libva's own texts: the function needs no device.
      .error_str = vaErrorStr,
      .max_num_profiles = max_num_profiles,
      .query_config_profiles = query_config_profiles,
      .max_num_entrypoints = max_num_entrypoints,
      .query_config_entrypoints = query_config_entrypoints,
      .get_config_attributes = get_config_attributes,
      .create_config = create_config,
      .destroy_config = destroy_config,
      .create_context = create_context,
      .destroy_context = destroy_context,
      .create_surfaces = create_surfaces,
      .destroy_surfaces = destroy_surfaces,
      .create_buffer = create_buffer,
      .destroy_buffer = destroy_buffer,
      .map_buffer = map_buffer,
      .unmap_buffer = unmap_buffer,
      .sync_buffer = sync_buffer,
      .sync_surface = sync_surface,
      .export_surface_handle = export_surface_handle,
      .derive_image = derive_image,
      .create_image = create_image,
      .get_image = get_image,
      .destroy_image = destroy_image,
      .begin_picture = begin_picture,
      .render_picture = render_picture,
      .end_picture = end_picture,
  };
};

FakeVa::FakeVa() {
  // The file-level pointer allows one fake; a second constructor throws before replacing it.
  if (current != nullptr) throw std::logic_error("one FakeVa at a time");
  current = this;
  // Every new fake offers a full encoder on VAEntrypointEncSlice; tests may offer other
  // entrypoints or overwrite attributes.
  offer_full_encoder(VAEntrypointEncSlice);
}

// Once the pointer is cleared, a new FakeVa may be constructed.
FakeVa::~FakeVa() { current = nullptr; }

const VaApi& FakeVa::api() const { return Impl::table; }

void FakeVa::offer_full_encoder(VAEntrypoint entrypoint) {
  // For the given entrypoint this sets CBR and VBR rate control, sequence, picture and slice
  // packed headers, and a 4096 by 4096 maximum picture.
  attributes[{entrypoint, VAConfigAttribRateControl}] = VA_RC_CBR | VA_RC_VBR;
  attributes[{entrypoint, VAConfigAttribEncPackedHeaders}] =
      VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE | VA_ENC_PACKED_HEADER_SLICE;
  attributes[{entrypoint, VAConfigAttribMaxPictureWidth}] = 4096;
  attributes[{entrypoint, VAConfigAttribMaxPictureHeight}] = 4096;
}

void FakeVa::fail(std::string_view call, VAStatus status, int nth) {
  // nth counts from calls already made: after two vaCreateConfig calls, nth 1 arms at == 3, the
  // next call. An nth of 0 or less targets a count already reached, which never fires.
  rules_.push_back(Rule{std::string(call), count(call) + nth, status});
}

int FakeVa::count(std::string_view call) const {
  const auto it = counts_.find(call);
  // A call name never recorded counts 0.
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeVa::alive() const {
  std::vector<std::string> out(live_.begin(), live_.end());
  // Failed initialises are not listed; only displays that are still open add a "display" entry
  // each.
  for (int i = 0; i < open_displays; ++i) out.emplace_back("display");
  return out;
}

}  // namespace ovrin::va
