// A request as a handler sees it: read in full up to the header block.
#pragma once

#include <string>

#include "http/headers.h"

namespace http {

struct Request {
  std::string method;    // as sent: "GET", "HEAD", "POST", ...
  std::string target;    // the request target exactly as on the request line
  std::string path;      // the percent-decoded path of the target ("" for "*" or authority form)
  std::string rawQuery;  // the query text after "?", undecoded, without the "?"
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string remoteAddress;  // "ip:port" of the peer

  [[nodiscard]] bool isHead() const { return method == "HEAD"; }
};

}  // namespace http
