// Host labels in ASCII-compatible form ("xn--" followed by RFC 3492 Punycode).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::network {

// The UTF-8 text of one label in ASCII-compatible form, or none when the label is not one: it
// lacks the "xn--" prefix (in any case), does not decode, decodes to plain ASCII, or is not the
// one canonical encoding of what it decodes to.
std::optional<std::string> decode_ace_label(std::string_view label);

// The host with every decodable label decoded; other labels stay as written. None when no label
// changed.
std::optional<std::string> decode_ace_host(std::string_view host);

}  // namespace kestro::network
