/*
 * Checks the pure helpers that turn transfer progress into display text: size formatting, the
 * done/total/rate line, the percentage, MIME type labels and the label of a file list. Most tests
 * walk a table of input and expected text and stream the input into each failure message, so a
 * failing row names itself. The report helper gives every TransferProgress the same label and a
 * Running state, so only the counts and the rate vary.
 */
#include "ovrin-clipboard/progress_report.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ovrin::clipboard {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;
constexpr std::uint64_t TiB = 1024 * GiB;

// Aggregate order is total, label, state, done, rate; the rate defaults to 0, which the formatter
// leaves out.
TransferProgress report(std::optional<std::uint64_t> total, std::uint64_t done, double rate = 0.0) {
  return {total, "photos", transfer_state::Running{}, done, rate};
}

TEST(ProgressReport, FormatSizeInBinaryUnitsUpToTiB) {
  // Units step by 1024 and stop at TiB: 1536 / 1024 gives 1.5 KiB, MiB - 1 stays in KiB and rounds
  // to 1024.0, and the largest count is 2^64 / 2^40 = 16777216.0 TiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {MiB - 1, "1024.0 KiB"},
      {MiB, "1.0 MiB"},
      {3 * GiB / 2, "1.5 GiB"},
      {TiB, "1.0 TiB"},
      {5 * 1024 * TiB, "5120.0 TiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ProgressReport, FormatTransferProgressDoneTotalRate) {
  EXPECT_EQ(format_transfer_progress(report(std::nullopt, 300)), "300 B");
  EXPECT_EQ(format_transfer_progress(report(10 * MiB, 3 * MiB / 2)), "1.5 MiB of 10.0 MiB");
  EXPECT_EQ(format_transfer_progress(report(4 * GiB, 2 * GiB, 85.3 * MiB)), "2.0 GiB of 4.0 GiB, 85.3 MiB/s");
  // A rate that is not a positive number is left out; a huge one saturates.
  EXPECT_EQ(format_transfer_progress(report(std::nullopt, 1, -5.0)), "1 B");
  EXPECT_EQ(format_transfer_progress(report(std::nullopt, 1, std::nan(""))), "1 B");
  // 1e300 bytes per second prints the same as the largest 64-bit count, 16777216.0 TiB.
  EXPECT_EQ(format_transfer_progress(report(std::nullopt, 1, 1e300)), "1 B, 16777216.0 TiB/s");
}

TEST(ProgressReport, TransferPercentOfKnownTotalsCappedAt100) {
  EXPECT_EQ(transfer_percent(report(std::nullopt, 5)), std::nullopt);
  EXPECT_EQ(transfer_percent(report(0, 5)), std::nullopt);
  EXPECT_EQ(transfer_percent(report(100, 0)), 0u);
  // 999 of 1000 is 99.9 percent and shows as 99, so the percent rounds down.
  EXPECT_EQ(transfer_percent(report(1000, 999)), 99u);
  EXPECT_EQ(transfer_percent(report(100, 150)), 100u);
  // Counts whose hundredfold does not fit 64 bits keep their ratio.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Just under half of the maximum count still gives the true ratio, 49 percent.
  EXPECT_EQ(transfer_percent(report(top, top / 2)), 49u);
  EXPECT_EQ(transfer_percent(report(top / 4, top)), 100u);
}

TEST(ProgressReport, MimeLabels) {
  // Known types match regardless of case, surrounding spaces and parameters after ';'. Image and
  // video subtypes are upper-cased, and anything unknown or malformed comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"text/plain", "text"},
      {"UTF8_STRING", "text"},
      {"TEXT/HTML; charset=utf-8", "formatted text"},
      {" text/richtext ", "text"},
      {"image/png", "PNG image"},
      {"image/x-icon", "X-ICON image"},
      {"image/svg+xml", "SVG image"},
      {"Video/MP4", "MP4 video"},
      {"audio/+ogg", "audio/+ogg"},
      {"application/pdf", "PDF"},
      {"application/octet-stream", "binary data"},
      {"application/json", "application/json"},
      {"image/", "image/"},
      {"x-special/Thing;a=b", "x-special/Thing;a=b"},
      {"chromium/x-web-custom-data", "chromium/x-web-custom-data"},
  };
  for (const auto& [mime, label] : cases) EXPECT_EQ(mime_label(mime), label) << mime;
}

TEST(ProgressReport, FilesLabelNamesTheOneTopLevelEntryOrCountsThem) {
  using proto::ClipboardFile;
  std::vector<ClipboardFile> photos{{"photos", 0, true}};
  for (int i = 0; i < 20; ++i) photos.push_back({"photos/" + std::to_string(i) + ".jpg", 1000, false});
  // Twenty 1000-byte files under one listed directory give that directory as the label and 20000
  // as the size.
  EXPECT_EQ(files_label(photos), (std::pair<std::string, std::uint64_t>{"photos", 20000}));

  const std::vector<ClipboardFile> three{{"a.txt", 1, false}, {"b.txt", 2, false}, {"c", 0, true}};
  EXPECT_EQ(files_label(three), (std::pair<std::string, std::uint64_t>{"3 items", 3}));
  // An entry below a directory that is not listed itself still names that directory.
  EXPECT_EQ(files_label({{"a/b", 5, false}}), (std::pair<std::string, std::uint64_t>{"a", 5}));
  // 'docs/' and 'docs/x' share one top-level entry, so together with 'y' there are two.
  EXPECT_EQ(files_label({{"docs/", 0, true}, {"docs/x", 7, false}, {"y", 1, false}}).first, "2 items");
  EXPECT_EQ(files_label({}), (std::pair<std::string, std::uint64_t>{"0 items", 0}));
  // Sizes saturate instead of wrapping.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(files_label({{"a", top, false}, {"b", 2, false}}).second, top);
}

}  // namespace
}  // namespace ovrin::clipboard
