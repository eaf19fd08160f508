// Entry points for fuzzers: each takes arbitrary bytes and must neither crash nor hang.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestro::network {

void fuzz_compile_pattern(const std::uint8_t* data, std::size_t size);
// The first line is the pattern list (one per "\n"-separated line up to an empty one), the
// rest the host.
void fuzz_match_host(const std::uint8_t* data, std::size_t size);
void fuzz_load_network_policy(const std::uint8_t* data, std::size_t size);

}  // namespace kestro::network
