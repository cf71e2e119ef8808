// An independent decoder reads what the encoder writes: ffprobe must see Constrained
// Baseline and the BT.709 limited-range colour description in both streams.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ovrin-sw/cpu_encoder.hpp"
#include "test_pictures.hpp"

// posix_spawn is handed this so the child runs with the test's own environment.
extern char** environ;

namespace ovrin::sw {
namespace {

// Entries of PATH are tried in order, split at ':', and the first executable match wins. Empty
// entries are skipped rather than read as the current directory. The result is nullopt when PATH
// is unset or nothing matches.
std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs `argv` and returns its standard output, or nothing when it did not exit 0.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  // The child writes its standard output into out[1]. The file actions dup that end onto the
  // child's stdout and close the read end in the child.
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a full path; find_on_path supplies one.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buffer[4096];
    // The loop reads until end-of-file or an error. The child's standard error is not captured.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // When the spawn failed there is no child to wait for.
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, or one exiting non-zero, gives nullopt.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A line is split at its first '=', so "profile=Constrained Baseline" maps profile to "Constrained
// Baseline". Lines without '=' are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> out;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(EncodedStream, FfprobeReadsConstrainedBaselineAndBt709LimitedRange) {
  const auto ffprobe = find_on_path("ffprobe");
  if (!ffprobe) GTEST_SKIP() << "ffprobe is not installed";

  constexpr std::uint32_t kW = 320, kH = 240;
  auto encoder = new_cpu_encoder(
      EncoderConfig{.width = kW, .height = kH, .bitrate = 1'000'000, .framerate = 30, .vbv_ms = 0}, true);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().text();
  std::vector<std::uint8_t> main_stream, aux_stream;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The main and aux pictures come from different arguments (i and i + 7), so the two streams
    // carry different content.
    const auto main = testing::desktop_i420(kW, kH, i);
    const auto aux = testing::desktop_i420(kW, kH, i + 7);
    const auto aux_planes = aux.planes();
    auto frame = encode_cpu_pictures(*encoder, main.planes(), &aux_planes, false);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    main_stream.insert(main_stream.end(), frame->main.begin(), frame->main.end());
    aux_stream.insert(aux_stream.end(), frame->aux->begin(), frame->aux->end());
  }

  // The process id in the name keeps concurrent runs of the test binary from sharing files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ovrin-sw-ffprobe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : {std::pair{"main.264", &main_stream}, std::pair{"aux.264", &aux_stream}}) {
    const auto file = dir / name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // "-v error" silences everything but errors, and only the first video stream is shown.
    // noprint_wrappers gives bare key=value lines for key_values.
    auto out = run({ffprobe->string(), "-v", "error", "-select_streams", "v:0", "-show_streams", "-of",
                    "default=noprint_wrappers=1", file.string()});
    ASSERT_TRUE(out.has_value()) << "ffprobe failed on " << name;
    auto fields = key_values(*out);
    EXPECT_EQ(fields["codec_name"], "h264") << name;
    EXPECT_EQ(fields["profile"], "Constrained Baseline") << name;
    EXPECT_EQ(fields["width"], "320") << name;
    EXPECT_EQ(fields["height"], "240") << name;
    EXPECT_EQ(fields["color_range"], "tv") << name;
    EXPECT_EQ(fields["color_primaries"], "bt709") << name;
    EXPECT_EQ(fields["color_transfer"], "bt709") << name;
    EXPECT_EQ(fields["color_space"], "bt709") << name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovrin::sw
