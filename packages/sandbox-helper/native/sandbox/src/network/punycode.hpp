// Host labels in ASCII-compatible form ("xn--" followed by RFC 3492 Punycode).
#pragma once

#include <string>
#include <string_view>

namespace kestro::network {

// The host with every label that is not plain ASCII in ASCII-compatible form, the form DNS and
// clients use; ASCII labels stay as they are, "xn--" ones included. Expects lower-cased text, so
// that one name has one form: an "xn--" label whose decoded text is not lower case, or lowers to
// ASCII, names another host than that text and keeps its own form.
std::string encode_ace_host(std::string_view host);

}  // namespace kestro::network
