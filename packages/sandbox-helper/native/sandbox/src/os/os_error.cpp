/*
 * Formats an OsError as its system message followed by its numeric code.
 */
#include "os/os.hpp"

namespace kestro::os {

std::string OsError::text() const {
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace kestro::os
