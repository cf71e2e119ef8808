// fake-ovrin-server: the scripted stand-in server as a program.
//   fake-ovrin-server --listen 127.0.0.1:0 --script s.txt --record r.jsonl   (prints "port N")
//   fake-ovrin-server --stdio --script s.txt --record r.jsonl
// The script's text form is described in fake-server/script.hpp; --step adds one line.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "fake-server/fake_server.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Scripted stand-in for ovrin-server that records what the client sends"};
  std::string listen;
  bool stdio = false;
  std::string script_path;
  std::vector<std::string> steps;
  std::string record;
  auto* listen_opt = app.add_option("--listen", listen, "Listen on HOST:PORT (port 0 picks one)");
  // With excludes, passing both --listen and --stdio is a parse error; passing neither is caught
  // just below.
  app.add_flag("--stdio", stdio, "Serve one client on standard input and output")->excludes(listen_opt);
  app.add_option("--script", script_path, "The script file");
  app.add_option("--step", steps, "One script line (after the file's)");
  app.add_option("--record", record, "Append every client message to this file as a JSON line");
  CLI11_PARSE(app, argc, argv);
  if (listen.empty() && !stdio) {
    std::fprintf(stderr, "one of --listen and --stdio is needed\n");
    return 2;
  }

  std::string text;
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", script_path.c_str());
      return 2;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  // Each --step is added as its own line after the file's text, so those steps run after the
  // file's steps.
  for (const auto& s : steps) text += "\n" + s;
  auto script = ovrin::testing::parse_script(text);
  if (!script) {
    std::fprintf(stderr, "%s\n", script.error().c_str());
    return 2;
  }
  std::optional<std::filesystem::path> record_path;
  if (!record.empty()) record_path = record;

  // With SIGPIPE ignored, writing to a client that has gone fails with an error instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (stdio) return ovrin::testing::serve_stdio(*script, record_path);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit the signal mask. Blocking SIGINT and SIGTERM here keeps them off the server
  // thread, so the sigwait below is what receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts
  auto server = ovrin::testing::FakeServer::listen(std::move(*script), listen, record_path);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  // Printed and flushed at once, so a parent reading the pipe learns the real port when port 0 was
  // asked for.
  std::printf("port %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  int signal_number = 0;
  // Blocks until SIGINT or SIGTERM. Returning destroys the server, whose destructor stops and
  // joins its thread.
  sigwait(&stop, &signal_number);
  return 0;
}
