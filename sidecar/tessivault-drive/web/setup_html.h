// The setup wizard's page "setup.html", embedded in the program: a mustache
// template with the insertion keys LocalFolder, MountPoint and APIURL.
#pragma once

#include <string_view>

namespace tessivault {

// The template text of "setup.html".
extern const std::string_view kSetupHtml;

}  // namespace tessivault
