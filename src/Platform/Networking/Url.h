#pragma once

#include <string>

#include "Platform/Export.h"

namespace Tiskel::Networking {

// An absolute URL ("scheme://host[:port]/path?query"), checked once at construction. A text that
// is not an absolute URL gives an invalid value instead of an exception, so that a bad address
// surfaces as a request error. Copyable value; thread-compatible.
class TISKEL_EXPORT Url {
  public:
    explicit Url(std::string const& text);

    // The text as given.
    std::string const& str() const { return text; }
    // False when the text is not an absolute URL with a known scheme and a host.
    bool isValid() const { return valid; }

  private:
    std::string text;
    bool valid = false;
};

// `path` (the path of a URL, with an optional query) with every byte that may not appear there
// written as %XX: spaces, bytes outside ASCII (a UTF-8 name is escaped byte by byte), control
// characters, '"', '#', '<', '>', '[', '\', ']', '^', '`', '{', '|', '}', and a '%' that does
// not start a %XX escape. '/', '?' and every other character valid in a path or a query stay as
// they are, and so does an existing escape: encoding an encoded path changes nothing.
TISKEL_EXPORT std::string percentEncodePath(std::string const& path);

// `path` with every %XX escape replaced by the byte it stands for; a '%' that does not start one
// stays as it is. Undoes the escapes `percentEncodePath` writes (not one the path already held:
// that one is decoded too).
TISKEL_EXPORT std::string percentDecodePath(std::string const& path);

// `url` with the user name and password it carries (scheme://user:password@host/...) replaced
// by "***", for every line and report a person reads. Other URLs come back unchanged.
TISKEL_EXPORT std::string maskCredentials(std::string const& url);

}  // namespace Tiskel::Networking
