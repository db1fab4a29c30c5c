// Replies of the loopback servers.
#pragma once

#include <string_view>

namespace httplib {
struct Response;
}

namespace tessivault {

// An error reply: `status`, plain text, `message` followed by a line break.
void reply_error(httplib::Response& res, int status, std::string_view message);

}  // namespace tessivault
