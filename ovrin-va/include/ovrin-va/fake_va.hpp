#pragma once
// A recording stand-in for libva, for tests and benchmarks on machines without a VA
// device. Its table (`api()`) is handed to open_va_display; every object made through
// it is kept by id, with its buffer contents and every submitted picture, so tests can
// read back what the library sent. Answers (profiles, entry points, attributes, vendor,
// coded segments, PRIME descriptors, images) are plain fields set before the call.
//
// One FakeVa exists at a time (the table's plain functions find it through a global);
// it is driven from one thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <va/va.h>
#include <va/va_drmcommon.h>

#include "ovrin-va/va_api.hpp"

namespace ovrin::va {

class FakeVa {
 public:
  FakeVa();
  ~FakeVa();
  FakeVa(const FakeVa&) = delete;
  FakeVa& operator=(const FakeVa&) = delete;

  [[nodiscard]] const VaApi& api() const;

  // False: the fake only hands out ids and answers, recording nothing (no call names,
  // buffer contents, pictures or object lists) and injecting no failures; for
  // benchmarks of the library's own cost.
  bool recording = true;
  // With recording off: still copy every buffer's contents (into one scratch area), as
  // libva hands them to the driver, so benchmarks pay what a real vaCreateBuffer costs.
  bool copy_buffer_data = false;

  // ---- answers ----
  bool no_display = false;  // vaGetDisplayDRM answers null
  std::string vendor = "Fake VA driver";
  std::vector<VAProfile> profiles{VAProfileH264High};
  std::vector<VAEntrypoint> entrypoints{VAEntrypointVLD, VAEntrypointEncSlice};
  // Attribute values per (entry point, type); a missing one answers VA_ATTRIB_NOT_SUPPORTED.
  std::map<std::pair<VAEntrypoint, VAConfigAttribType>, std::uint32_t> attributes;
  // Sets the attributes of an entry point that can encode (CBR|VBR, all packed headers).
  void offer_full_encoder(VAEntrypoint entrypoint);

  struct Segment {
    std::optional<std::vector<std::uint8_t>> bytes;  // absent: a null `buf`
    std::uint32_t status = 0;
  };
  std::vector<Segment> coded_segments;  // what every mapped coded buffer holds

  // What vaExportSurfaceHandle fills in; an object fd of `new_memfd` becomes a fresh
  // memfd (recorded in exported_fds), any other value is passed as it is.
  static constexpr int new_memfd = -100;
  VADRMPRIMESurfaceDescriptor prime{};
  std::vector<int> exported_fds;

  // Images made by vaCreateImage/vaDeriveImage: NV12 with these pitches; byte i of the
  // image buffer holds image_byte(i).
  std::uint32_t image_pitch_extra = 3;
  [[nodiscard]] static std::uint8_t image_byte(std::size_t index) {
    return static_cast<std::uint8_t>(index * 7 % 251);
  }

  // ---- failure injection ----
  // The nth call of `call` from now on (1: the next one) returns `status`.
  void fail(std::string_view call, VAStatus status, int nth = 1);

  // ---- records ----
  std::vector<std::string> calls;  // every call's libva name, in order
  [[nodiscard]] int count(std::string_view call) const;

  struct Buffer {
    VAContextID context = 0;
    VABufferType type{};
    std::uint32_t size = 0;  // as asked, times the element count
    std::vector<std::uint8_t> data;  // empty when made without data
  };
  struct Picture {
    VAContextID context = 0;
    VASurfaceID target = 0;
    std::vector<VABufferID> buffers;
  };
  struct Surface {
    unsigned int format = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    std::vector<VASurfaceAttrib> attributes;
  };
  struct Config {
    VAProfile profile{};
    VAEntrypoint entrypoint{};
    std::vector<VAConfigAttrib> attributes;
  };
  struct Context {
    VAConfigID config = 0;
    int width = 0;
    int height = 0;
    std::vector<VASurfaceID> targets;
  };
  std::map<VABufferID, Buffer> buffers;  // every buffer ever made, destroyed ones too
  std::map<VASurfaceID, Surface> surfaces;
  std::map<VAConfigID, Config> configs;
  std::map<VAContextID, Context> contexts;
  std::vector<Picture> pictures;
  // Every destruction in order, as "buffer 7", "surface 3", "image 4", "display", ...
  std::vector<std::string> destroyed;
  // Objects destroyed twice or never made; must stay empty.
  std::vector<std::string> bad_destroys;
  // Objects still alive.
  [[nodiscard]] std::vector<std::string> alive() const;
  // The message handlers the library installed.
  VAMessageCallback error_callback = nullptr;
  VAMessageCallback info_callback = nullptr;
  int open_displays = 0;    // initialised and not yet terminated
  bool terminated = false;  // the last open display was terminated

  // Internal to the table's functions.
  struct Impl;

 private:
  friend struct Impl;
  struct Rule {
    std::string call;
    int at = 0;  // fails when count(call) reaches this
    VAStatus status = VA_STATUS_SUCCESS;
  };
  std::vector<Rule> rules_;
  std::map<std::string, int, std::less<>> counts_;
  std::uint32_t next_id_ = 1;
  int initialize_failed_ = 0;  // displays whose vaInitialize failed, awaiting vaTerminate
  std::set<std::string> live_;
  std::vector<VACodedBufferSegment> mapped_segments_;
  std::vector<std::uint8_t> scratch_;
  struct Image {
    VAImage image{};
  };
  std::map<VAImageID, Image> images_;
};

}  // namespace ovrin::va
