#pragma once
// The record of what clients asked of the stand-in: one JSON object per line, written
// and flushed before the request is acted on, so a client that completed a roundtrip (or
// read an IPC reply) finds its requests in the file.
//
//   {"t_ns":…,"source":"wayland","client":1234,"object":"wl_output@5",
//    "interface":"wl_output","request":"release","args":[]}
//   {"t_ns":…,"source":"ipc","interface":"hyprland_ipc","request":"command","args":["j/monitors all"]}
//
// t_ns is CLOCK_MONOTONIC in nanoseconds; args are positional, in protocol order. A new
// client connection is recorded as interface "wl_display", request "connect".

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hypr::sim {

class Recorder {
 public:
  Recorder() = default;
  // Creates or truncates the file.
  [[nodiscard]] static std::optional<Recorder> open(const std::filesystem::path& path);

  // `entry` gets t_ns added; nothing happens without a file.
  void write(nlohmann::json entry);

 private:
  struct Close {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
};

}  // namespace hypr::sim
