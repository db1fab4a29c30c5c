/*
 * Decides whether a request's Host, Origin and Sec-Fetch-Site headers all match the loopback
 * server on the given port.
 */
#include "sidecar/tessivault-drive/web/request_guard.h"

#include <httplib.h>

#include <string>

namespace tessivault {

bool request_allowed(const httplib::Request& req, int port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The count is checked first: get_header_value returns only the first Host, so a second Host
  // header could otherwise pass unseen.
  if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
    return false;
  }
  const std::string origin = "http://" + host;
  for (size_t i = 0; i < req.get_header_value_count("Origin"); ++i) {
    if (req.get_header_value("Origin", i) != origin) return false;
  }
  for (size_t i = 0; i < req.get_header_value_count("Sec-Fetch-Site"); ++i) {
    std::string site = req.get_header_value("Sec-Fetch-Site", i);
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

}  // namespace tessivault
