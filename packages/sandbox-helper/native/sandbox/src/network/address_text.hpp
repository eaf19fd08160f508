// The text of an IP address, written by our own rules because the systems' text functions
// disagree (on the dotted tail, on ::/96), and the log's digests must be the same on every build.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace kestro::network {

// IPv4 in dotted decimal; IPv6 in RFC 5952 form, with a dotted tail only for an IPv4-mapped
// address (::ffff:192.0.2.1). A scope id is left out.
std::string address_text(const boost::asio::ip::address& address);

}  // namespace kestro::network
