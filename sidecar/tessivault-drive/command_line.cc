/*
 * Builds the drive's flag set, parses the arguments, raises the descriptor limit, then hands
 * control to exactly one mode: printing the config path, setup, standalone or sidecar. Flag values
 * are read through the pointers the FlagSet returns, and only after a successful parse.
 */
#include "sidecar/tessivault-drive/command_line.h"

#include <cstdio>
#include <iostream>

#include "sidecar/tessivault-drive/descriptor_limit.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/flags.h"
#include "sidecar/tessivault-drive/sidecar_mode.h"
#include "sidecar/tessivault-drive/standalone.h"

#ifndef TESSIVAULT_DEFAULT_API_URL
#error "TESSIVAULT_DEFAULT_API_URL must be defined by the build"
#endif

namespace tessivault {

int run_drive(const std::string& program, const std::vector<std::string>& args) {
  FlagSet flags(program);
  bool* standalone = flags.bool_flag("standalone", false, "Run as standalone daemon \u2014 reads config from AppData");
  bool* setup = flags.bool_flag("setup", false, "Open setup wizard and exit (for installer first-run)");
  bool* config_path = flags.bool_flag("config-path", false, "Print config file path and exit");
  std::string* api_url = flags.string("api-url", TESSIVAULT_DEFAULT_API_URL, "API base URL");
  std::string* token = flags.string("token", "", "Supabase JWT (required in sidecar mode)");
  std::string* mount = flags.string("mount", "", "Mount point (T: on Windows, /Volumes/Tessivault on Mac)");
  std::string* cache_dir = flags.string("cache-dir", "", "Local asset cache directory");

  // Help and parse errors end the run before any mode starts or the descriptor limit changes:
  // "-help" returns 0, and a flag that does not parse returns 2.
  switch (flags.parse(args, std::cerr)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }

  // Before any thread: what the drive keeps open at once is sized from it.
  raise_descriptor_limit();
  if (*config_path) {
    std::printf("%s\n", config_file_path().c_str());
    return 0;
  }
  // The checks run in a fixed priority, so with both -setup and -standalone only setup runs;
  // sidecar is the fallback and receives the four string flags, any of which may still be empty.
  if (*setup) return run_setup_mode();
  if (*standalone) return run_standalone();
  return run_sidecar(*api_url, *token, *mount, *cache_dir);
}

}  // namespace tessivault
