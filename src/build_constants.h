// Build-time constants of this program variant (the shipped program, or the
// test variant with loopback values). Defined in a generated file.
#pragma once

namespace qm {

struct BuildConstants {
  const char* version;          // the project version, compared with the update feed's
  const char* web_origin;       // "scheme://host[:port]", no trailing slash
  const char* identifier;       // names the data and cache folders
  const char* update_endpoint;  // the one update-feed address
  const char* update_pubkey;    // base64 minisign public-key file, or ""
  const char* release_host;     // host of the GPU-library archive
  int model_server_port;        // loopback port of the model server (11434)
  const char* build_tree;       // absolute source folder of the build
  // Test variant only: the name of an environment variable that, when set,
  // stands in for the folder of the running executable (so tests can place
  // stand-in programs "beside" it). Empty in the shipped program.
  const char* test_exe_dir_env;
};

const BuildConstants& build_constants();

}  // namespace qm
