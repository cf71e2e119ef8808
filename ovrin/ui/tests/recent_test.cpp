/*
 * Tests the recent-machines config in memory and on disk. parse_config and serialise_config turn
 * text into a Config of machines, open and shown and back, and the tests check which entries
 * parsing drops and how the written text is laid out. The helpers remember_machine,
 * set_machine_open, forget_machine and reorder_machine change a Config in place. The RecentFile
 * fixture gives each test its own directory, so ConfigFile can be checked on a missing file, an
 * old key, a file that does not parse and a path that cannot be read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ovrin-log/log.hpp>

#include "ovrin-ui/recent.hpp"

namespace ovrin::ui {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(RecentParse, CleansListsAndKeepsShown) {
  struct Case {
    const char* text;
    Names machines, open;
    std::optional<std::string> shown;
  };
  // First case: the blank and the second A are dropped from machines; C, which is not in machines,
  // and the second B are dropped from open. Second case: the old key recent_machines is read, "
  // a@b " keeps its spaces, shown may name a machine not in the list, and the unknown key is
  // ignored.
  const Case cases[] = {
      {"machines = [\"A\", \" \", \"A\", \"B\"]\nopen = [\"B\", \"C\", \"B\"]\n", {"A", "B"}, {"B"}, {}},
      {"recent_machines = [\" a@b \"]\nshown = \"elsewhere\"\nextra = 3\n", {" a@b "}, {}, "elsewhere"},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    ASSERT_TRUE(config) << c.text << config.error();
    EXPECT_EQ(config->machines, c.machines) << c.text;
    EXPECT_EQ(config->open, c.open) << c.text;
    EXPECT_EQ(config->shown, c.shown) << c.text;
  }
}

TEST(RecentParse, RefusesWrongTypesAndBothListKeys) {
  // Refused in turn: a number in a list, a list as shown, a string as open, both list keys at
  // once, an unclosed list and a byte that never occurs in UTF-8.
  for (const char* text : {"machines = [1]", "shown = [\"a\"]", "open = \"a\"",
                           "machines = [\"a\"]\nrecent_machines = [\"b\"]", "machines = [", "machines = \"\xff\""}) {
    EXPECT_FALSE(parse_config(text)) << text;
  }
}

TEST(RecentParse, SerialisedTextReadsBackInKeyOrder) {
  // The fields are machines, open and shown in that order; the embedded quote has to survive the
  // round trip.
  Config config{{"a@b", "quote\"d", "c@d"}, {"c@d"}, "a@b"};
  const auto text = serialise_config(config);
  EXPECT_LT(text.find("machines"), text.find("open"));
  EXPECT_LT(text.find("open"), text.find("shown"));
  // One line per key, and three keys are set.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_EQ(parse_config(text).value(), config);
  // An unset shown writes no shown line at all.
  EXPECT_EQ(serialise_config(Config{}).find("shown"), std::string::npos);
}

TEST(RecentParse, ArraysStayOnOneLineWhateverTheirLength) {
  Config config;
  // Forty long entries make a line far longer than any usual wrap width, so a wrapping writer
  // would give more than three lines.
  for (int i = 0; i < 40; ++i) config.machines.push_back(fmt::format("user{}@a-rather-long-host-name-{}.example", i, i));
  // Escapes keep an entry with line breaks on its line too.
  config.machines.insert(config.machines.begin() + 1, "odd\nname\t'quoted' \"both\" é");
  config.open = config.machines;
  config.shown = config.machines.back();
  const auto text = serialise_config(config);
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(lines[0].starts_with("machines = [ 'user0@a-rather-long-host-name-0.example', ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("open = [ ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("'user39@a-rather-long-host-name-39.example' ]")) << lines[1];
  EXPECT_EQ(lines[2], "shown = 'user39@a-rather-long-host-name-39.example'");
  EXPECT_EQ(parse_config(text).value(), config);
  // An empty Config still writes both list keys, but no shown.
  EXPECT_EQ(serialise_config(Config{}), "machines = []\nopen = []\n");

  // Arrays another writer spread over lines read the same.
  const auto spread = parse_config("machines = [\n  'a@b',\n  \"c@d\", # kept\n]\nopen = [\n  'c@d'\n]\n");
  ASSERT_TRUE(spread) << spread.error();
  EXPECT_EQ(spread->machines, (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_EQ(spread->open, (std::vector<std::string>{"c@d"}));
}

TEST(RecentChanges, RememberOpenForgetReorder) {
  Config config;
  // Unlike parsing, remember_machine trims, so both calls store one "user@host", and an all-blank
  // name adds nothing.
  remember_machine(config, "  user@host ");
  remember_machine(config, "user@host");
  remember_machine(config, "   ");
  EXPECT_EQ(config.machines, Names{"user@host"});

  set_machine_open(config, "x", true);
  // A second open of "x" adds no duplicate.
  set_machine_open(config, "x", true);
  EXPECT_EQ(config.open, Names{"x"});
  set_machine_open(config, "x", false);
  EXPECT_TRUE(config.open.empty());

  config = Config{{"A", "B"}, {"A"}, "A"};
  // Forgetting "A" also takes it out of open and clears shown, which named it.
  forget_machine(config, "A");
  EXPECT_EQ(config, (Config{{"B"}, {}, std::nullopt}));

  struct Move {
    const char *moved, *target;
    bool after, changed;
    Names result;
  };
  // Each row moves an entry before or after a target in the list A, B, C. C before A gives C, A,
  // B. A move onto itself, or with an unknown moved entry or target, returns false and leaves the
  // list as it was.
  const Move moves[] = {
      {"C", "A", false, true, {"C", "A", "B"}}, {"C", "A", true, true, {"A", "C", "B"}},
      {"B", "B", false, false, {"A", "B", "C"}}, {"X", "A", false, false, {"A", "B", "C"}},
      {"A", "X", true, false, {"A", "B", "C"}},  {"A", "C", true, true, {"B", "C", "A"}},
  };
  for (const auto& m : moves) {
    Names list{"A", "B", "C"};
    EXPECT_EQ(reorder_machine(list, m.moved, m.target, m.after), m.changed) << m.moved << m.target;
    EXPECT_EQ(list, m.result) << m.moved << m.target;
  }
}

class RecentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel runs and tests apart; remove_all clears anything a
    // crashed run left behind.
    dir_ = fs::temp_directory_path() / ("ovrin-recent-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Two levels below dir_, so a save must create the directories first.
    path_ = dir_ / "ovrin" / "config.toml";
    // Debug logging to stdout lets CaptureStdout see the warnings the tests look for.
    ovrin::log::init(*ovrin::log::parse_filter("debug"), false, ovrin::log::Stream::Stdout);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ovrin::log::init(ovrin::log::Filter{}, false);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
  }

  fs::path dir_, path_;
};

TEST_F(RecentFile, MissingFileAndDirectoryAreCreatedOnSave) {
  ConfigFile file(path_);
  ::testing::internal::CaptureStdout();
  // A missing file reads as an empty Config without any log line.
  EXPECT_EQ(file.load(), Config{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(file.save(Config{{"a@b"}, {"a@b"}, "a@b"}));
  EXPECT_EQ(file.load(), (Config{{"a@b"}, {"a@b"}, "a@b"}));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(RecentFile, OldKeyIsRewrittenUnderTheNewOne) {
  // Only the old key is present, so the saved file must carry machines instead.
  write("recent_machines = [\"a@b\"]\n");
  ConfigFile file(path_);
  auto config = file.load();
  ASSERT_TRUE(file.save(config));
  const auto text = read(path_);
  EXPECT_EQ(text.find("recent_machines"), std::string::npos) << text;
  EXPECT_NE(text.find("machines"), std::string::npos) << text;
}

TEST_F(RecentFile, UnparsableFileIsMovedAsideNotOverwritten) {
  // Both list keys at once make the text fail to parse.
  const std::string old = "machines = [\"A\"]\nrecent_machines = [\"B\"]\n";
  write(old);
  ConfigFile file(path_);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(file.load(), Config{});
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("warning ovrin::recent: cannot parse config"), std::string::npos) << log;
  // The unparsable text is kept under .bad, and the original path is gone.
  EXPECT_EQ(read(dir_ / "ovrin" / "config.toml.bad"), old);
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(file.save(Config{{"C"}, {}, {}}));
  // A later save writes a fresh file and leaves the .bad copy untouched.
  EXPECT_EQ(read(dir_ / "ovrin" / "config.toml.bad"), old);
}

TEST_F(RecentFile, SavesStopWhenTheFileCannotBeMovedAside) {
  const std::string old = "machines = 5\n";
  write(old);
  // A non-empty directory at the .bad path stops the file from being moved aside.
  fs::create_directories(dir_ / "ovrin" / "config.toml.bad" / "occupied");
  ConfigFile file(path_);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(file.load(), Config{});
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("warning ovrin: cannot save config"), std::string::npos) << log;
  EXPECT_TRUE(file.saves_blocked());
  // With saves blocked, save returns false and the unparsable file keeps its text.
  EXPECT_FALSE(file.save(Config{{"C"}, {}, {}}));
  EXPECT_EQ(read(path_), old);
}

TEST_F(RecentFile, UnreadableFileWarnsAndReadsEmpty) {
  // Reading a directory fails, and the result is still an empty Config.
  fs::create_directories(path_);  // a directory in the file's place
  fs::create_directories(dir_ / "ovrin" / "config.toml.bad" / "occupied");
  ConfigFile file(path_);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(file.load(), Config{});
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("cannot read config"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::ui
