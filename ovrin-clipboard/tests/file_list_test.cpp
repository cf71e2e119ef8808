// File-list payloads, file URIs, relative paths and the limits of an offered list.

#include <gtest/gtest.h>

#include "ovrin-clipboard/file_list.hpp"

namespace ovrin::clipboard {
namespace {

using Paths = std::vector<std::string>;

// The copied-files format is a "copy" line followed by file URIs joined by \n, with no trailing
// newline. A uri-list ends each URI with \r\n. Any other type yields nullopt.
TEST(ClipboardFileList, PayloadsOfBothFormats) {
  EXPECT_EQ(file_list_payload("x-special/gnome-copied-files", {"/a", "/b"}), "copy\nfile:///a\nfile:///b");
  EXPECT_EQ(file_list_payload("text/uri-list", {"/a", "/b"}), "file:///a\r\nfile:///b\r\n");
  EXPECT_EQ(file_list_payload("x-special/gnome-copied-files", {}), "copy");
  EXPECT_EQ(file_list_payload("text/uri-list", {}), "");
  EXPECT_EQ(file_list_payload("text/plain", {"/a"}), std::nullopt);
}

// Unreserved characters, sub-delimiters, ':' and '@' pass unchanged. Space, '%', '#' and '?' are
// escaped. Valid UTF-8 is escaped byte by byte, as in %C3%A9. An invalid byte such as 0xFF becomes
// the escaped replacement character %EF%BF%BD.
TEST(ClipboardFileList, PercentEncodingKeepsSafeBytesAndReplacesBrokenUtf8) {
  EXPECT_EQ(percent_encode_path("/tmp/a b/\xC3\xA9-._~!$&'()*+,;=:@%#?"),
            "/tmp/a%20b/%C3%A9-._~!$&'()*+,;=:@%25%23%3F");
  EXPECT_EQ(percent_encode_path("/x\xFF"), "/x%EF%BF%BD");
  // The lead byte and one continuation byte of a three-byte sequence, cut off by the end of the
  // string.
  EXPECT_EQ(percent_encode_path("/\xE2\x82"), "/%EF%BF%BD") << "a cut sequence is one replacement";
}

// An empty host and localhost are accepted, and hex digits may be either case. Refused are: an
// escaped NUL, any other host, a truncated or non-hex escape, decoded bytes that are not UTF-8,
// another scheme, an upper-case scheme, and an empty path.
TEST(ClipboardFileList, FileUris) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file://localhost/tmp/a%20b", "/tmp/a b"},
      {"file:///tmp/%c3%A9", "/tmp/\xC3\xA9"},
      {"file:///a%00b", std::nullopt},
      {"file://host/x", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%ff", std::nullopt},
      {"http:///a", std::nullopt},
      {"FILE:///a", std::nullopt},
      {"file://", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(parse_file_uri(uri), path) << uri;

  // Comment lines, blank lines and entries that fail to parse are skipped. A last line without
  // \r\n still counts.
  EXPECT_EQ(parse_uri_list("# comment\r\nfile:///a\r\n\r\n  file:///a%00b\r\nfile:///b"), (Paths{"/a", "/b"}));
}

// Repeated slashes, inner "." components and a trailing slash are removed. Refused are: an
// absolute path, a leading "./", any "..", a lone ".", an empty string and an embedded NUL.
TEST(ClipboardFileList, RelativePaths) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a//b/./c/", "a/b/c"},
      {"docs/", "docs"},
      {"a", "a"},
      {"/etc/passwd", std::nullopt},
      {"./a", std::nullopt},
      {"a/../b", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a/./", "a"},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [text, out] : cases) EXPECT_EQ(sanitize_relative_path(text), out) << text;
}

// Names each entry by its index, padded with 'x' up to path_len bytes but never cut below the
// index digits. Every entry is a regular file of the given size.
std::vector<proto::ClipboardFile> files_of(std::size_t count, std::size_t path_len = 1, std::uint64_t size = 0) {
  std::vector<proto::ClipboardFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    auto name = std::to_string(i);
    name.resize(std::max(path_len, name.size()), 'x');
    files.push_back({name, size, false});
  }
  return files;
}

// The entry count passes at 10000 and fails at 10001.
TEST(ClipboardFileList, LimitsPassAtTheirValueAndFailOneBeyond) {
  EXPECT_TRUE(validate_file_list({}));
  EXPECT_TRUE(validate_file_list(files_of(10000)));
  EXPECT_EQ(validate_file_list(files_of(10001)).error().text(), "10001 entries exceed the limit of 10000");

  // 524288 path bytes in entries an entry may hold (at most 4095 bytes each).
  EXPECT_TRUE(validate_file_list(files_of(256, 2048)));
  // 256 entries of 2048 bytes make 524288 path bytes, which is exactly at the limit. One more byte
  // makes 524289.
  auto long_paths = files_of(256, 2048);
  long_paths.back().path += 'x';
  EXPECT_EQ(validate_file_list(long_paths).error(), FileListError::paths_too_long(524289));

  // Four files of 1073741824 bytes total 4294967296, which is at the limit, and one extra byte
  // goes over. With a size of UINT64 max the sum would wrap, so the error reports UINT64 max.
  auto big = files_of(4, 1, 1073741824);
  EXPECT_TRUE(validate_file_list(big));
  big.back().size += 1;
  EXPECT_EQ(validate_file_list(big).error().text(), "files total 4294967297 bytes, over the limit of 4294967296");
  big.back().size = ~std::uint64_t{0};
  EXPECT_EQ(validate_file_list(big).error(), FileListError::too_large(~std::uint64_t{0})) << "the total saturates";
}

// Each case yields the bad path: a duplicate after normalisation (a//b equals a/b), a ".." path,
// and a directory entry with a nonzero size.
TEST(ClipboardFileList, UnsafeDuplicateAndSizedDirectoryEntriesAreBadPaths) {
  const std::pair<std::vector<proto::ClipboardFile>, const char*> cases[] = {
      {{{"a/b", 1, false}, {"a//b", 1, false}}, "a//b"},
      {{{"../x", 1, false}}, "../x"},
      {{{"d", 1, true}}, "d"},
  };
  for (const auto& [files, bad] : cases) {
    EXPECT_EQ(validate_file_list(files).error(), FileListError::bad_path(bad));
  }
  // 8 × 65537 = 524296 path bytes break the total cap, and an absolute path is added as well.
  // Getting PathsTooLong shows that the total is checked before each path.
  auto both = files_of(8, 65537);
  both.push_back({"/abs", 0, false});
  EXPECT_EQ(validate_file_list(both).error().kind(), FileListError::Kind::PathsTooLong) << "path bytes come first";
  EXPECT_EQ(FileListError::bad_path("x").text(), "unsafe or duplicate path x");
  // A long path is quoted by its start; the error itself keeps it whole.
  const std::string long_path = std::string("/").append(300, 'p');
  // The path is 301 bytes. The text keeps MAX_SHOWN_PATH_BYTES bytes, counting the leading '/',
  // and then appends a three-byte UTF-8 mark.
  const auto refused = validate_file_list({{long_path, 1, false}}).error();
  EXPECT_EQ(refused.path(), long_path);
  EXPECT_EQ(refused.text(),
            std::string("unsafe or duplicate path /").append(MAX_SHOWN_PATH_BYTES - 1, 'p').append("\xE2\x80\xA6"));
}

// A path is measured as it would be created: its normalised form.
TEST(ClipboardFileList, AnEntryPathLongerOrDeeperThanATreeHoldsIsABadPath) {
  // Builds a relative path of `components` components, each named "a".
  const auto deep = [](std::size_t components) {
    std::string path = "a";
    for (std::size_t i = 1; i < components; ++i) path += "/a";
    return path;
  };
  const std::string name_4095(4095, 'n');
  // The cases allow 4095 bytes of normalised path and 255 components, and fail one beyond either.
  // The "//" case is 2047 + 2 + 2047 = 4096 bytes as sent, but 4095 once the doubled slash is
  // merged.
  const std::pair<std::string, bool> cases[] = {
      {name_4095, true},
      {name_4095 + "n", false},
      {std::string(2047, 'd') + "/" + std::string(2047, 'f'), true},
      {std::string(2047, 'd') + "//" + std::string(2047, 'f'), true},  // 4096 bytes as sent, 4095 as made
      {std::string(2048, 'd') + "/" + std::string(2047, 'f'), false},
      {deep(255), true},
      {deep(256), false},
      {deep(100000), false},
  };
  for (const auto& [path, valid] : cases) {
    const auto checked = validate_file_list({{path, 1, false}});
    EXPECT_EQ(checked.has_value(), valid) << path.size() << " bytes";
    if (!valid) {
      EXPECT_EQ(checked.error(), FileListError::bad_path(path)) << path.size() << " bytes";
    }
  }
}

// Returns first components in order of first appearance, without repeats. The trailing slash of
// "docs/" is dropped, and "x//z" adds nothing beyond "x".
TEST(ClipboardFileList, TopLevelNamesAreTheDistinctFirstComponents) {
  const std::vector<proto::ClipboardFile> files = {
      {"a", 0, true}, {"a/b", 1, false}, {"c", 2, false}, {"x/y", 3, false}, {"docs/", 0, true}, {"x//z", 4, false}};
  EXPECT_EQ(top_level_names(files), (std::vector<std::string>{"a", "c", "x", "docs"}));
}

}  // namespace
}  // namespace ovrin::clipboard
