#pragma once
// The server program from its command line to its exit status. The program runs it on the
// real encoders; test programs on stand-ins.

#include "video/encode_pipeline.hpp"

namespace ovrin::server {

[[nodiscard]] int server_main(int argc, char** argv, EncoderSources encoders);

}  // namespace ovrin::server
