// What the framework builds an application from (AppConfig): its name,
// identifier, origin, window, updater settings and built-in pages. The
// program fills one in once at start-up, before the build.
#pragma once

#include <map>
#include <string>

namespace qm {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  // Path of the built-in page shown first (served from the in-process scheme).
  std::string first_page = "/index.html";
};

struct UpdaterConfig {
  std::string endpoint;  // the one feed address
  std::string pubkey;    // base64 of a minisign public-key file; empty: no updater
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string description;
  // Reverse-domain identifier; names the data and cache folders.
  std::string identifier;
  // The only origin ("scheme://host[:port]") whose top-level page may invoke
  // commands and receive events.
  std::string web_origin;
  WindowConfig window;
  UpdaterConfig updater;
  // Built-in pages by path ("/index.html" -> content).
  std::map<std::string, std::string> builtin_pages;
};

}  // namespace qm
