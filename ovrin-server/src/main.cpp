// ovrin-server: serves one Hyprland session to one client, over standard input and
// output (started through ssh) or over a development TCP listener.

#include "program.hpp"

int main(int argc, char** argv) {
  return ovrin::server::server_main(argc, argv, ovrin::server::real_encoder_sources());
}
