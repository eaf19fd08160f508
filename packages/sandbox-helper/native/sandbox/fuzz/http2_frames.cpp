#include "network/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One listener and proxy state for the whole run; every input gets a connection of its own.
  static kestro::network::FuzzProxy proxy;
  proxy.http2_frames(data, size);
  return 0;
}
