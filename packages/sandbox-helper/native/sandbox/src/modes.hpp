// The two internal modes of the command line. Both end the process.
#pragma once

#include "cli.hpp"

namespace kestro {

[[noreturn]] void run_proxy_only_mode(const Cli& cli);
[[noreturn]] void run_socket_forwarder_mode(const Cli& cli);

}  // namespace kestro
