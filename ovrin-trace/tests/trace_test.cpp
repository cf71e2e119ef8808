/*
 * Tests the trace file and the report built from it. The fixture gives each test a scratch
 * directory named after the process id and removes it afterwards. The file tests cover several
 * processes stamping into one file, a file that fills up, and a file that is not a trace. The
 * report tests feed `frame_times` hand-made stamps and check the spans and percentiles that
 * `span_percentiles` and `road_spans` derive.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <ovrin-trace/report.hpp>
#include <ovrin-trace/stamp.hpp>
#include <ovrin-trace/trace_file.hpp>

namespace ovrin::trace {
namespace {

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ovrin-trace-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  [[nodiscard]] std::string path(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// Each child stamps through the process-wide entry, as the programs do, and exits without
// closing anything: what it stamped must still be in the file.
TEST_F(TraceFileTest, StampsOfSeveralProcessesLandInOneFile) {
  const auto file = path("road.trace");
  const Stage stages[] = {Stage::StepStart, Stage::Received};
  for (Stage stage : stages) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("OVRIN_TRACE_FILE", file.c_str(), 1);
      // The time encodes both id and stage. The expectations show StepStart as 1 and Received as
      // 4, so id 3 at Received is 3004.
      for (std::uint64_t id = 1; id <= 3; ++id) stamp_at(stage, id, 1000 * id + static_cast<std::uint64_t>(stage));
      ::_exit(active() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto read = read_trace(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->dropped, 0u);
  ASSERT_EQ(read->stamps.size(), 6u);
  // The first child's first stamp comes first, and the second child's last stamp comes last.
  EXPECT_EQ(read->stamps[0], (StampRecord{1001, 1, Stage::StepStart}));
  EXPECT_EQ(read->stamps[5], (StampRecord{3004, 3, Stage::Received}));
}

TEST_F(TraceFileTest, AFullFileCountsWhatItDrops) {
  const auto file = path("small.trace");
  auto trace = TraceFile::open(file, 4);
  ASSERT_TRUE(trace) << trace.error();
  // Capacity 4 takes ids 0 to 3, so ids 4 and 5 are counted as dropped.
  for (std::uint64_t id = 0; id < 6; ++id) trace->stamp(Stage::Decoded, id, 100 + id);
  // A second opener keeps the file's own capacity.
  auto again = TraceFile::open(file, 1000);
  ASSERT_TRUE(again) << again.error();
  again->stamp(Stage::Decoded, 9, 200);
  auto read = read_trace(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->stamps.size(), 4u);
  // Two drops from the first opener plus one from the second make 3.
  EXPECT_EQ(read->dropped, 3u);
}

TEST_F(TraceFileTest, AFileThatIsNoTraceIsRefusedAndKept) {
  const auto file = path("notes.txt");
  const std::string text(100, 'x');
  std::ofstream(file) << text;
  EXPECT_FALSE(TraceFile::open(file));
  EXPECT_FALSE(read_trace(file));
  EXPECT_FALSE(read_trace(path("missing.trace")));
  std::ifstream in(file);
  // The refused open must not have written to the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST(TraceReport, SpansCountFramesThatReachedBothEndsAtTheirFirstStamp) {
  std::vector<StampRecord> stamps;
  for (std::uint64_t id = 0; id <= 100; ++id) {
    stamps.push_back({id * 100'000'000, id, Stage::Received});
    // For id 50, Received is at 5'000'000'000 and Decoded at 5'050'000'000, a span of 50 ms. The
    // spans run from 0 to 100 ms, so p50, p95 and p99 land on 50, 95 and 99.
    stamps.push_back({id * 100'000'000 + id * 1'000'000, id, Stage::Decoded});  // id ms later
    stamps.push_back({id * 100'000'000 + 200'000'000, id, Stage::Decoded});     // a repeat, later
  }
  // Frames that never reach both ends are left out, which keeps the frame count at 101.
  stamps.push_back({5, 500, Stage::Received});  // never decoded
  stamps.push_back({7, 501, Stage::Painted});   // never received
  const auto frames = frame_times(stamps);
  const auto p = span_percentiles(frames, {Stage::Received, Stage::Decoded});
  EXPECT_EQ(p.frames, 101u);
  EXPECT_DOUBLE_EQ(p.p50, 50.0);
  EXPECT_DOUBLE_EQ(p.p95, 95.0);
  EXPECT_DOUBLE_EQ(p.p99, 99.0);
  EXPECT_EQ(span_percentiles(frames, {Stage::Decoded, Stage::Painted}).frames, 0u);
}

TEST(TraceReport, TheRoadRunsThroughTheStagesReachedThenEndToEnd) {
  // Frame 1 and frame 2 each reach different stages. The road still passes through all three
  // stages, so the reached stages are gathered across frames.
  const std::vector<StampRecord> stamps{{1, 1, Stage::Painted}, {1, 1, Stage::CaptureReady}, {1, 2, Stage::Written}};
  const auto spans = road_spans(frame_times(stamps));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(span_name(spans[0]), "capture ready → written");
  EXPECT_EQ(span_name(spans[1]), "written → painted");
  EXPECT_EQ(span_name(spans[2]), "capture ready → painted");
  // With only two stages reached, the one span is already end to end, so no second span is added.
  EXPECT_EQ(road_spans(frame_times({{1, 1, Stage::Received}, {2, 1, Stage::Decoded}})).size(), 1u);
}

}  // namespace
}  // namespace ovrin::trace
