// Which requests the loopback servers answer at all.
#pragma once

namespace httplib {
struct Request;
}

namespace tessivault {

// True when `req` is meant for the server on 127.0.0.1:`port`:
//  - exactly one Host header, naming "127.0.0.1:<port>" (a page reached
//    through another host name, e.g. by DNS rebinding, is refused);
//  - no Origin header other than "http://127.0.0.1:<port>" (a page of
//    another origin, including the opaque origin "null", is refused);
//  - a Sec-Fetch-Site header, when present, of "same-origin" or "none" (the
//    server's own pages, or the user typing or opening the address); a
//    browser request on behalf of another site or another port of this host
//    is refused.
// So the wizard's form, posted from the page this server served, passes.
bool request_allowed(const httplib::Request& req, int port);

}  // namespace tessivault
