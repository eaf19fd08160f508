/*
 * Fuzz entry point: each input goes to the client-hello target, returning 0.
 */
#include "network/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::network::fuzz_client_hello(data, size);
  return 0;
}
