// The pages of the setup wizard: the form rendered from "setup.html" and the
// page shown after a successful save.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "sidecar/tessivault-drive/config/config.h"

namespace tessivault {

// Renders "setup.html" with the configuration's local folder, mount point
// and API URL, each escaped for HTML, so no value can change the page's
// markup. Fails with "template error" when the template cannot be parsed.
qm::Result<std::string> render_setup_page(const Config& config);

// The page answered after a successful save.
extern const std::string_view kSuccessPage;

}  // namespace tessivault
