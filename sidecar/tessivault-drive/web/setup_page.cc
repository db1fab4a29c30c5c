/*
 * Renders the setup wizard's form by filling the embedded mustache template with three
 * configuration values, and holds the fixed page shown after a save.
 */
#include "sidecar/tessivault-drive/web/setup_page.h"

#include <kainjow/mustache.hpp>

#include "sidecar/tessivault-drive/web/setup_html.h"

namespace tessivault {

const std::string_view kSuccessPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Tessivault Drive</title>\n</head>\n"
    "<body style=\"font-family: sans-serif; padding: 2rem\">\n"
    "<h2>✅ Tessivault Drive configured!</h2>\n"
    "<p>You can close this tab. The drive will mount in a moment.</p>\n"
    "</body>\n</html>\n";

qm::Result<std::string> render_setup_page(const Config& config) {
  // Parsed per request: rendering may touch the parsed template's state, so
  // concurrent requests never share one.
  kainjow::mustache::mustache tmpl{std::string(kSetupHtml)};
  if (!tmpl.is_valid()) return qm::Err("template error");
  // The token is never set, so the password field always renders empty.
  kainjow::mustache::data values;
  values.set("LocalFolder", config.local_folder);
  values.set("MountPoint", config.mount_point);
  values.set("APIURL", config.api_url);
  // Double-brace keys are HTML-escaped, so a folder such as "><script> becomes
  // &quot;&gt;&lt;script&gt; in the page.
  return tmpl.render(values);
}

}  // namespace tessivault
