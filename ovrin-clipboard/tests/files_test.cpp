// The file spool and the local side of an offer of files.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "clipboard_support.hpp"
#include "ovrin-clipboard/files.hpp"

namespace ovrin::clipboard {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Uses lstat, so a link's own mode is read and its target is not followed. Keeps the permission
// bits together with the setuid, setgid and sticky bits. A failed lstat is recorded as a test
// failure.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs a shell command as user 65534.
int as_other_user(const std::string& command) {
  // Runs the command through sh as uid and gid 65534 with supplementary groups cleared, and
  // returns system()'s status. The command sits between single quotes, so it cannot contain one
  // itself.
  return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'").c_str());
}

struct ClipboardSpool : ::testing::Test {
  // Clears the four variables that the root lookup consults, then points the highest-priority one
  // at a fresh root inside the temporary directory.
  void SetUp() override {
    for (const char* name : {"OVRIN_CLIPBOARD_DIR", "XDG_CACHE_HOME", "HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
    ::setenv("OVRIN_CLIPBOARD_DIR", root().c_str(), 1);
  }
  [[nodiscard]] fs::path root() const { return dir.path() / "root"; }
  // The spool directory this process makes for number n, named "<pid>-<n>".
  [[nodiscard]] fs::path own(int n) const { return root() / (std::to_string(::getpid()) + "-" + std::to_string(n)); }

  TempDir dir;
};

// Numbers start at 0 for each process and directories have mode 0700. Resetting a spool removes
// its directory with all contents, and a freed number is reused. A directory already deleted by
// hand is dropped without a log line.
TEST_F(ClipboardSpool, DirectoriesAreNumberedPrivateAndGoWithTheirOwner) {
  auto first = prepare_spool_root().value();
  auto second = prepare_spool_root().value();
  EXPECT_EQ(first->path(), own(0));
  EXPECT_EQ(second->path(), own(1));
  EXPECT_EQ(mode_of(own(0)), 0700u);
  ASSERT_TRUE(second->create_file("a/b/c.txt"));
  first.reset();
  EXPECT_FALSE(fs::exists(own(0)));
  auto reused = prepare_spool_root().value();
  EXPECT_EQ(reused->path(), own(0));
  second.reset();
  EXPECT_FALSE(fs::exists(own(1))) << "the tree goes with it";

  fs::remove_all(own(0));
  const auto log = capture_log([&] { reused.reset(); });
  EXPECT_TRUE(log.empty()) << "a directory deleted by hand drops silently: " << log;
}

// The cases map XDG_RUNTIME_DIR to run/ovrin/clipboard, HOME to home/.cache/ovrin/clipboard,
// XDG_CACHE_HOME to cache/ovrin/clipboard, and OVRIN_CLIPBOARD_DIR to the value itself.
TEST_F(ClipboardSpool, TheRootComesFromTheEnvironmentAndTheFallbackIsPrivate) {
  ::unsetenv("OVRIN_CLIPBOARD_DIR");
  const auto base = dir.path();
  struct Case {
    const char* variable;
    fs::path value;
    fs::path root;
  };
  const Case cases[] = {
      {"XDG_RUNTIME_DIR", base / "run", base / "run/ovrin/clipboard"},
      {"HOME", base / "home", base / "home/.cache/ovrin/clipboard"},
      {"XDG_CACHE_HOME", base / "cache", base / "cache/ovrin/clipboard"},
      {"OVRIN_CLIPBOARD_DIR", base / "chosen", base / "chosen"},
  };
  // Each variable takes over from the ones set before it.
  for (const auto& c : cases) {
    ::setenv(c.variable, c.value.c_str(), 1);
    auto spool = prepare_spool_root();
    ASSERT_TRUE(spool) << spool.error().text();
    // path() is the numbered spool directory, so its parent is the root.
    EXPECT_EQ((*spool)->path().parent_path(), c.root) << c.variable;
  }

  for (const char* name : {"OVRIN_CLIPBOARD_DIR", "XDG_CACHE_HOME", "HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
  ::setenv("TMPDIR", base.c_str(), 1);
  // With none of the four variables set, the root falls back to $TMPDIR/ovrin-<euid>/clipboard.
  // The ovrin-<euid> directory must have mode 0700.
  const auto fallback = base / ("ovrin-" + std::to_string(::geteuid()));
  {
    auto spool = prepare_spool_root();
    ASSERT_TRUE(spool) << spool.error().text();
    EXPECT_EQ((*spool)->path().parent_path(), fallback / "clipboard");
    EXPECT_EQ(mode_of(fallback), 0700u);
  }
  fs::remove_all(fallback);
  fs::create_directory(base / "elsewhere");
  // Replacing the fallback with a symlink to another directory makes prepare_spool_root refuse it.
  // The target must stay empty.
  fs::create_directory_symlink(base / "elsewhere", fallback);
  auto refused = prepare_spool_root();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("is not a private directory of ours"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
  ::unsetenv("TMPDIR");
}

// Only two entries are removed: "99999999-0" with no lock file and "99999998-0" with an unheld
// lock. A held lock, mode 0755, names not of the form digits-digits, a plain file, a symlink, this
// process's own directory and another user's directory all stay.
TEST_F(ClipboardSpool, TheSweepRemovesOnlyOurOwnAbandonedDirectories) {
  fs::create_directories(root());
  const auto make = [&](const std::string& name, unsigned mode) {
    fs::create_directory(root() / name);
    ::chmod((root() / name).c_str(), mode);
  };
  make("99999999-0", 0700);  // no lock file, no such process here
  make("99999998-0", 0700);  // a lock nobody holds
  write_file(root() / "99999998-0" / std::string(SPOOL_LOCK_NAME), "");
  make("99999997-0", 0700);  // a lock somebody holds
  write_file(root() / "99999997-0" / std::string(SPOOL_LOCK_NAME), "");
  // Holds an exclusive non-blocking flock on the lock file for the whole test, as a live owner
  // would.
  const fd::UniqueFd held(::open((root() / "99999997-0" / std::string(SPOOL_LOCK_NAME)).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  make("99999995-0", 0755);
  make("2023-reports", 0700);
  make("99999999", 0700);
  make("+12-a", 0700);
  make(std::to_string(::getpid()) + "-3", 0700);
  write_file(root() / "99999994-1", "a plain file");
  fs::create_directory(dir.path() / "target");
  ::chmod((dir.path() / "target").c_str(), 0700);
  fs::create_directory_symlink(dir.path() / "target", root() / "99999993-0");
  // Only root can make a directory owned by another user. The parent directories are opened up so
  // that uid 65534 can reach the root and write in it.
  const bool other_user = ::geteuid() == 0;
  if (other_user) {
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(root().c_str(), 0777);
    ASSERT_EQ(as_other_user("mkdir -m 0700 " + (root() / "99999996-0").string()), 0);
  }

  auto spool = prepare_spool_root();
  ASSERT_TRUE(spool) << spool.error().text();
  EXPECT_FALSE(fs::exists(root() / "99999999-0"));
  EXPECT_FALSE(fs::exists(root() / "99999998-0"));
  for (const char* kept : {"99999997-0", "99999995-0", "2023-reports", "99999999", "+12-a", "99999994-1", "99999993-0"}) {
    // symlink_status checks the entry itself, so the kept link counts as present whatever its
    // target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(own(3)));
  EXPECT_TRUE(fs::exists(dir.path() / "target")) << "a link is never followed";
  // Without root, every other check has already run by the time the test is skipped.
  if (!other_user) GTEST_SKIP() << "another user's directory needs root to make (setpriv)";
  EXPECT_TRUE(fs::exists(root() / "99999996-0")) << "another user's directory stays";
}

// Lowers the soft limit of open descriptors while it lives.
class DescriptorLimit {
 public:
  // Lowers only the soft limit and saves the whole pair. The destructor puts the saved pair back.
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// `depth` nested directories below `top`, with a file and a link to `outside` at the
// bottom, as a peer's deep path would have had them made; one descriptor at a time.
void make_deep_tree(const fs::path& top, std::size_t depth, const fs::path& outside) {
  // Each level opens the new child relative to the previous descriptor, and the assignment closes
  // the parent. At most two descriptors are open at once, and no path longer than "a" is ever
  // passed.
  fd::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (std::size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "a", 0700), 0) << i;
    dir = fd::UniqueFd(::openat(dir.get(), "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir) << i;
  }
  ASSERT_TRUE(fd::UniqueFd(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  // If a removal followed this link, it would reach outside/kept. The last check in the next test
  // guards against that.
  ASSERT_EQ(::symlinkat(outside.c_str(), dir.get(), "link"), 0);
}

// A tree far deeper than the descriptors a process may hold goes all the same, whether
// its owner drops it or a later process sweeps it up (left by a build that could not).
// What counts is the depth against the limit, so the limit is lowered rather than the
// tree made as deep as a peer could have it.
TEST_F(ClipboardSpool, TreesOfAnyDepthAreRemovedWithAFewDescriptors) {
  // 500 levels, against a soft limit of 64 descriptors set below.
  constexpr std::size_t kDepth = 500;
  const auto outside = dir.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "kept", "x");

  auto spool = prepare_spool_root().value();
  const auto owned = spool->path();
  make_deep_tree(owned, kDepth, outside);
  // A second tree sits under a lockless name with mode 0700, so the next prepare_spool_root sweeps
  // it as abandoned.
  fs::create_directories(root() / "99999999-0");
  ::chmod((root() / "99999999-0").c_str(), 0700);
  make_deep_tree(root() / "99999999-0", kDepth, outside);
  // A failed ASSERT inside make_deep_tree only leaves that helper, so the test stops here instead.
  if (HasFatalFailure()) return;

  // The limit is lowered only after both trees exist, so only their removal runs under it.
  const DescriptorLimit limit(64);
  const auto log = capture_log([&] { spool.reset(); });
  EXPECT_FALSE(fs::exists(owned));
  EXPECT_TRUE(log.empty()) << log;
  auto next = prepare_spool_root();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(fs::exists(root() / "99999999-0")) << "the sweep left the abandoned tree";
  EXPECT_EQ(read_file(outside / "kept"), "x") << "a link inside was followed";
}

// Relative paths are resolved below the spool. A directory link or a file link inside the spool
// makes creation fail, and nothing appears in the outside target.
TEST_F(ClipboardSpool, EntriesAreMadeBelowTheDirectoryWithoutFollowingLinks) {
  auto spool = prepare_spool_root().value();
  ASSERT_TRUE(spool->create_directories("a/b"));
  ASSERT_TRUE(spool->create_file("a/b/c"));
  fs::create_directory(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", spool->path() / "evil");
  const auto through_dir = spool->create_file("evil/x");
  ASSERT_FALSE(through_dir);
  fs::create_symlink(dir.path() / "outside" / "y", spool->path() / "link");
  EXPECT_FALSE(spool->create_file("link"));
  EXPECT_FALSE(spool->create_directories("evil/z"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

// Each distinct first component maps to its path under the spool, in order. remove_spool_later
// deletes the directory 300 seconds later on the virtual clock: it is still present at 299 seconds
// and gone at 300.
TEST_F(ClipboardSpool, TopLevelEntriesAndTheGracePeriod) {
  auto spool = prepare_spool_root().value();
  const auto s = spool->path();
  const std::vector<proto::ClipboardFile> files = {
      {"a", 0, true}, {"a/b", 1, false}, {"c", 2, false}, {"x/y", 3, false}, {"docs/", 0, true}};
  EXPECT_EQ(top_level_entries(files, *spool),
            (std::vector<std::string>{(s / "a").string(), (s / "c").string(), (s / "x").string(), (s / "docs").string()}));

  Runtime rt;
  // Settling first lets the delayed removal start its timer before the clock moves.
  remove_spool_later(std::move(spool), rt.executor(), rt.clock);
  rt.settle();
  rt.clock->advance_by(std::chrono::seconds(299));
  rt.settle();
  EXPECT_TRUE(fs::exists(s));
  rt.clock->advance_by(std::chrono::seconds(1));
  rt.settle();
  EXPECT_FALSE(fs::exists(s));
}

struct ClipboardFileOffer : ::testing::Test {
  [[nodiscard]] std::string at(const std::string& name) const { return (dir.path() / name).string(); }
  TempDir dir;
};

// photos is walked with each directory listed before its contents. Its inner link and FIFO are
// left out. The top-level link is offered under its own name with its target's size, 6. The
// top-level FIFO is dropped without an error.
TEST_F(ClipboardFileOffer, WalksDirectoriesFirstAndOffersOnlyDirectoriesAndRegularFiles) {
  fs::create_directories(dir.path() / "photos/2024");
  write_file(dir.path() / "photos/a.jpg", "12345");
  write_file(dir.path() / "photos/2024/b.jpg", "123");
  fs::create_symlink(dir.path() / "photos/a.jpg", dir.path() / "photos/link.jpg");
  ASSERT_EQ(::mkfifo(at("photos/pipe").c_str(), 0600), 0);
  write_file(dir.path() / "target.txt", "target");
  fs::create_symlink(dir.path() / "target.txt", dir.path() / "shortcut");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

  auto offer = build_file_offer({at("photos"), at("shortcut"), at("fifo")});
  ASSERT_TRUE(offer) << offer.error().text();
  std::map<std::string, std::pair<std::uint64_t, bool>> entries;
  for (const auto& f : offer->files) entries[f.path] = {f.size, f.dir};
  EXPECT_EQ(entries, (std::map<std::string, std::pair<std::uint64_t, bool>>{{"photos", {0, true}},
                                                                            {"photos/2024", {0, true}},
                                                                            {"photos/2024/b.jpg", {3, false}},
                                                                            {"photos/a.jpg", {5, false}},
                                                                            {"shortcut", {6, false}}}));
  EXPECT_EQ(offer->files.front().path, "photos") << "directories precede their contents";
  const auto shortcut = std::find_if(offer->files.begin(), offer->files.end(), [](auto& f) { return f.path == "shortcut"; });
  // local_paths runs parallel to files, so an entry's index finds the path it is served from.
  EXPECT_EQ(offer->local_paths[static_cast<std::size_t>(shortcut - offer->files.begin())], at("target.txt"))
      << "a top-level link is served from its target";
  for (std::size_t i = 0; i < offer->files.size(); ++i) {
    if (!offer->files[i].dir) {
      EXPECT_TRUE(open_offered_file(offer->local_paths[i])) << offer->local_paths[i];
    }
  }
}

// Two top-level directories with the same last name collide as "same". "/" and "one/.." have no
// final name. A missing path reports the system error text.
TEST_F(ClipboardFileOffer, Refusals) {
  fs::create_directories(dir.path() / "one/same");
  fs::create_directories(dir.path() / "two/same");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{at("one/same"), at("two/same")}, "unsafe or duplicate path same"},
      {{"/"}, "/ has no file name"},
      {{at("one/..")}, at("one/..") + " has no file name"},
      {{at("missing")}, at("missing") + ": No such file or directory"},
  };
  for (const auto& [paths, text] : cases) {
    auto offer = build_file_offer(paths);
    ASSERT_FALSE(offer) << text;
    EXPECT_EQ(offer.error().text(), text);
  }

  fs::create_directory(dir.path() / "many");
  // 10000 files plus the directory itself make 10001 entries. Removing one file brings the count
  // to exactly 10000.
  for (int i = 0; i < 10000; ++i) write_file(dir.path() / "many" / std::to_string(i), "");
  auto too_many = build_file_offer({at("many")});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), "10001 entries exceed the limit of 10000");
  fs::remove(dir.path() / "many" / "0");
  EXPECT_TRUE(build_file_offer({at("many")})) << "10000 entries pass";
}

TEST_F(ClipboardFileOffer, ServingOpensOnlyRegularFilesAndNeverALink) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  write_file(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  // Opening a FIFO for reading normally waits for a writer. Here the call has to return the error
  // at once.
  const auto fifo = open_offered_file(at("fifo"));  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), at("fifo") + ": not a regular file");
  // A link to a regular file is refused here, whereas build_file_offer resolves a top-level link
  // to its target.
  EXPECT_FALSE(open_offered_file(at("link")));
  EXPECT_TRUE(open_offered_file(at("file")));
}

}  // namespace
}  // namespace ovrin::clipboard
