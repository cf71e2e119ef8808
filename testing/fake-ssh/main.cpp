// A stand-in for the user's ssh, installed as "ssh" in a directory put first on PATH.
// Every invocation appends its arguments (after argv[0], joined by spaces) as one line to
// $FAKE_SSH_RECORD. With -G it sleeps $FAKE_SSH_PROBE_SLEEP_MS milliseconds, then prints
// $FAKE_SSH_PROBE (default "stricthostkeychecking ask") as ssh's configuration. Otherwise
// it replaces itself with $FAKE_SSH_SERVER (a command line split at spaces), which then
// talks on the standard streams like the remote server would; without it, it fails like
// an unreachable host.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  bool probe = false;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
    probe = probe || std::strcmp(argv[i], "-G") == 0;
  }
  if (const char* record = std::getenv("FAKE_SSH_RECORD")) std::ofstream(record, std::ios::app) << line << '\n';

  if (probe) {
    const long sleep_ms = std::strtol(env_or("FAKE_SSH_PROBE_SLEEP_MS", "0"), nullptr, 10);
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    std::printf("%s\n", env_or("FAKE_SSH_PROBE", "stricthostkeychecking ask"));
    return 0;
  }
  const char* server = std::getenv("FAKE_SSH_SERVER");
  if (!server) {
    std::fprintf(stderr, "ssh: connect to host fake port 22: Connection refused\n");
    return 255;
  }
  std::vector<std::string> words;
  std::istringstream split(server);
  for (std::string w; split >> w;) words.push_back(w);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::perror("fake ssh: cannot run the server");
  return 255;
}
