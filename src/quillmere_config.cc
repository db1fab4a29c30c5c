/*
 * Fills the framework's AppConfig with a fixed product name and description and a centered "main"
 * window of 1440 by 900, at least 900 by 600. Version, identifier, web origin and updater values
 * come from the build constants, and a one-line built-in page backs the first page.
 */
#include "src/quillmere_config.h"

#include "src/build_constants.h"

namespace qm {

AppConfig make_app_config() {
  const BuildConstants& bc = build_constants();
  AppConfig c;
  c.product_name = "Quillmere";
  c.version = bc.version;
  c.description = "Quillmere Desktop";
  c.identifier = bc.identifier;
  c.web_origin = bc.web_origin;
  c.window.label = "main";
  c.window.title = "Quillmere";
  c.window.width = 1440;
  c.window.height = 900;
  c.window.min_width = 900;
  c.window.min_height = 600;
  c.window.center = true;
  c.window.first_page = "/index.html";
  c.updater.endpoint = bc.update_endpoint;
  c.updater.pubkey = bc.update_pubkey;
  c.builtin_pages["/index.html"] = "<html></html>\n";
  return c;
}

}  // namespace qm
