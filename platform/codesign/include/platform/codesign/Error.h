// The one error type of the signing library.
#pragma once

#include <string>

namespace platform::codesign {

struct Error {
  enum class Code {
    unreadable,  // the path, or its signature files, could not be read
    badKey,      // a key did not load
    invalid,     // the signature or the bundle does not match (unsigned included)
    io,          // writing a signature or a key failed
  };
  Code code = Code::invalid;
  std::string message;
};

}  // namespace platform::codesign
