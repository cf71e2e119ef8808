// Runtime directory, instance discovery and the lock file, against throw-away directories.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_hyprland.hpp"
#include "hypr-ipc/instance.hpp"
#include "hypr-ipc/request.hpp"

namespace hypr::ipc {
namespace {
namespace fs = std::filesystem;
using testing::FakeHyprland;
using testing::ScopedEnv;
using testing::TempDir;

// The chosen signature, or the error's text so a failure reads well.
std::string signature_of(const Result<HyprInstance>& found) {
  // Turning the error into text lets EXPECT_EQ show why discovery failed.
  return found ? found->signature : "error: " + found.error().text();
}

FakeHyprland::Answer reply_ok() {
  return [](std::string_view) { return std::optional<std::string>("ok"); };
}

// Instance directories under one runtime directory.
class Instances : public ::testing::Test {
 protected:
  fs::path hypr() const { return runtime_.path() / "hypr"; }
  // Each fake socket sits at hypr/<sig>/.socket.sock, the path that hyprctl_request connects to.
  fs::path socket_of(const std::string& sig) const { return hypr() / sig / ".socket.sock"; }

  std::unique_ptr<FakeHyprland> live(const std::string& sig) {
    // The fake answers ok to any command; discovery tests only need something listening.
    return std::make_unique<FakeHyprland>(socket_of(sig), reply_ok());
  }

  TempDir runtime_;
};

TEST(RuntimeDir, XdgRuntimeDirIsUsedUnchangedEvenWhenEmptyOrMissing) {
  // Each iteration gets its own ScopedEnv, so the variable is restored before the next value is
  // tried. Neither the missing path nor the empty value is rejected.
  for (const std::string value : {"/nonexistent/run", ""}) {
    const ScopedEnv env("XDG_RUNTIME_DIR", value);
    const auto dir = runtime_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, fs::path(value));
  }
}

TEST(RuntimeDir, WithoutXdgFallsBackToRunUserOnlyWhenItExists) {
  const ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path fallback = fmt::format("/run/user/{}", ::getuid());
  const auto dir = runtime_dir();
  // Which branch runs depends on the host, so both outcomes are checked against the real
  // /run/user/<uid>.
  if (fs::is_directory(fallback)) {
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, fallback);
  } else {
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, ErrorKind::NoRuntimeDir);
    EXPECT_EQ(dir.error().text(), "XDG_RUNTIME_DIR is not set and /run/user/<uid> does not exist");
  }
}

TEST_F(Instances, NewestLiveInstanceWinsAndNonCandidatesAreIgnored) {
  auto old_live = live("old");
  auto new_live = live("new");
  testing::make_dead_socket(socket_of("crashed"));
  fs::create_directories(hypr() / "no-socket");
  testing::write_file(hypr() / "plain-file", "x");
  // The times are set after every entry exists, because adding an entry to a directory updates
  // that directory's own modification time.
  testing::set_mtime(hypr() / "old", 1000);
  testing::set_mtime(hypr() / "new", 2000);
  testing::set_mtime(hypr() / "crashed", 3000);     // newest, but nothing listens
  testing::set_mtime(hypr() / "no-socket", 4000);   // no socket at all
  testing::set_mtime(hypr() / "plain-file", 5000);  // not a directory

  auto found = scan_instances(runtime_.path(), std::nullopt);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->signature, "new");
  EXPECT_EQ(found->dir, hypr() / "new");
  // Discovery only connects; it sends nothing.
  EXPECT_TRUE(new_live->received().empty());

  // Once the newest compositor is gone, the next live one is chosen.
  new_live.reset();
  found = scan_instances(runtime_.path(), std::nullopt);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->signature, "old");
}

TEST_F(Instances, EqualModificationTimesPreferTheGreaterNameAndNanosecondsCount) {
  auto a = live("alpha");
  auto b = live("beta");
  testing::set_mtime(hypr() / "alpha", 1000);
  // With equal times the tie goes to the greater name, so beta wins; one more nanosecond on alpha
  // then decides in its favour.
  testing::set_mtime(hypr() / "beta", 1000);
  auto found = scan_instances(runtime_.path(), std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->signature, "beta");

  testing::set_mtime(hypr() / "alpha", 1000, 1);
  found = scan_instances(runtime_.path(), std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->signature, "alpha");
}

TEST_F(Instances, DirectoryNamesThatAreNotUtf8BecomeLossySignatures) {
  const std::string raw = "sig\xff";
  auto server = live(raw);
  const auto found = scan_instances(runtime_.path(), std::nullopt);
  ASSERT_TRUE(found) << found.error().text();
  // The invalid byte is replaced with U+FFFD in the signature. dir keeps the raw bytes, so the
  // socket path still resolves.
  EXPECT_EQ(found->signature, "sig\xEF\xBF\xBD");
  EXPECT_EQ(found->dir, hypr() / raw);
}

TEST_F(Instances, NoLiveInstanceIsNoInstanceNamingTheHyprDirectory) {
  const std::string expected = fmt::format("no Hyprland instance found under {}", hypr().string());
  // The hypr directory does not exist at all.
  auto found = scan_instances(runtime_.path(), std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, ErrorKind::NoInstance);
  EXPECT_EQ(found.error().text(), expected);

  // It exists, but its only instance is dead.
  testing::make_dead_socket(socket_of("crashed"));
  found = scan_instances(runtime_.path(), std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), expected);
}

TEST_F(Instances, NamedInstanceIsAcceptedWhenItsSocketExistsEvenIfDead) {
  testing::make_dead_socket(socket_of("crashed"));
  // A named instance is accepted when its socket file exists, without connecting. The dead socket
  // only fails at the request, as an Io error carrying connection_refused.
  const auto found = scan_instances(runtime_.path(), std::string("crashed"));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (HyprInstance{"crashed", hypr() / "crashed"}));

  const auto reply = hyprctl_request(*found, "j/monitors all");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ErrorKind::Io);
  EXPECT_EQ(reply.error().io, std::errc::connection_refused);

  // An unknown name fails at discovery with UnknownInstance.
  const auto missing = scan_instances(runtime_.path(), std::string("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::UnknownInstance);
  EXPECT_EQ(missing.error().text(), "Hyprland instance nope does not exist");
}

TEST_F(Instances, FindInstanceTakesArgumentThenEnvironmentThenNewest) {
  // XDG_RUNTIME_DIR points find_instance at the temporary runtime directory, and each block below
  // restores the signature variable when it ends.
  const ScopedEnv xdg("XDG_RUNTIME_DIR", runtime_.path().string());
  auto old_live = live("old");
  auto new_live = live("new");
  testing::set_mtime(hypr() / "old", 1000);
  testing::set_mtime(hypr() / "new", 2000);

  {
    const ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
    EXPECT_EQ(signature_of(find_instance(std::nullopt)), "new");
  }
  {
    const ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "old");
    EXPECT_EQ(signature_of(find_instance(std::nullopt)), "old");
    // An explicit argument overrides the environment.
    EXPECT_EQ(signature_of(find_instance(std::string("new"))), "new");
  }
  {
    // Not valid UTF-8: as if unset.
    const ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "old\xff");
    EXPECT_EQ(signature_of(find_instance(std::nullopt)), "new");
  }
  {
    // Empty is set: H itself would be the instance directory, and it has no socket.
    const ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "");
    const auto found = find_instance(std::nullopt);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::UnknownInstance);
    // The empty name leaves two spaces in the message.
    EXPECT_EQ(found.error().text(), "Hyprland instance  does not exist");
  }
}

TEST(LockFile, SecondLineIsTheWaylandSocketName) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> socket;  // nothing: BadLockFile
  };
  // Each case writes a fresh lock file. The second line is returned with leading and trailing
  // white space removed, ASCII or Unicode. A missing or blank second line is BadLockFile.
  const Case cases[] = {
      {"plain", "1234\nwayland-1\n", "wayland-1"},
      {"no final newline", "1234\nwayland-1", "wayland-1"},
      {"crlf", "1234\r\nwayland-1\r\n", "wayland-1"},
      {"white space trimmed", "1234\n \twayland-2  \nextra\n", "wayland-2"},
      {"unicode white space trimmed", "1234\n\xC2\xA0wayland-3\xE2\x80\x83\n", "wayland-3"},
      {"single line", "1234\n", std::nullopt},
      {"single line without newline", "1234", std::nullopt},
      {"blank second line", "1234\n \r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new TempDir per case keeps one case's file from affecting the next.
    TempDir dir;
    testing::write_file(dir.path() / "hyprland.lock", c.content);
    const auto name = read_lock_socket_name(HyprInstance{"sig", dir.path()});
    if (c.socket) {
      ASSERT_TRUE(name) << name.error().text();
      EXPECT_EQ(*name, *c.socket);
    } else {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().kind, ErrorKind::BadLockFile);
      EXPECT_EQ(name.error().text(),
                fmt::format("lock file {} has no Wayland socket name",
                            (dir.path() / "hyprland.lock").string()));
    }
  }
}

TEST(LockFile, UnreadableOrNotUtf8IsIo) {
  TempDir dir;
  const HyprInstance instance{"sig", dir.path()};
  // Having no lock file at all is an Io error with no_such_file_or_directory, not BadLockFile.
  auto name = read_lock_socket_name(instance);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().kind, ErrorKind::Io);
  EXPECT_EQ(name.error().io, std::errc::no_such_file_or_directory);

  testing::write_file(dir.path() / "hyprland.lock", "1234\nwayland-\xff\n");
  // Invalid UTF-8 in the file is also reported as Io rather than BadLockFile.
  name = read_lock_socket_name(instance);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace hypr::ipc
