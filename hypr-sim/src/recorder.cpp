#include "recorder.hpp"

#include <time.h>

namespace hypr::sim {

std::optional<Recorder> Recorder::open(const std::filesystem::path& path) {
  Recorder recorder;
  recorder.file_.reset(std::fopen(path.c_str(), "we"));
  if (!recorder.file_) return std::nullopt;
  return recorder;
}

void Recorder::write(nlohmann::json entry) {
  if (!file_) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  entry["t_ns"] = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // Clients may send bytes that are not UTF-8 (IPC commands, strings); keep the line valid.
  auto line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file_.get());
  std::fflush(file_.get());
}

}  // namespace hypr::sim
