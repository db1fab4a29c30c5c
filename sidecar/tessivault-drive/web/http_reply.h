// Replies of the loopback servers.
#pragma once

#include <string_view>

namespace httplib {
struct Response;
}

namespace tessivault {

// An error reply: `status`, plain text, `message` followed by a line break.
void replyError(httplib::Response& res, int status, std::string_view message);

}  // namespace tessivault
