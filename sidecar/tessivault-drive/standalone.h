// The two modes that run from the configuration file instead of the command
// line: the setup mode (the wizard alone) and the standalone mode (the drive
// with a local folder, the folder syncer and the management API beside it).
#pragma once

namespace tessivault {

// The setup mode: runs the setup wizard until it ends. Returns the exit
// status: 0 once the wizard has ended, 1 when its server could not listen or
// stopped serving (the wizard has written why).
int run_setup_mode();

// The standalone mode, in order: loads the configuration ("tessivault-drive:
// cannot load config: <error>", status 1); without a token runs the wizard
// first ("tessivault-drive: not configured", then "  Opening setup wizard at
// http://127.0.0.1:37891 …") and loads again ("tessivault-drive: setup
// incomplete — exiting", status 1, when that fails or there is still no
// token); creates the local folder and the asset cache (0755, failures
// ignored); builds the client and the file system, whose reads prefer the
// local folder's copy; starts the syncer and the management API in the
// background; writes "tessivault-drive: mounting <mount point>  (local:
// <local folder>)" to standard output and mounts at the configured mount
// point unchanged (also when empty). Returns 0 once the drive was unmounted
// normally (the syncer stopped); 1 when mounting failed ("tessivault-drive:
// mount failed — is WinFsp installed?" and a hint line). The process is to
// end with the returned status; a quit request through the management API
// ends it earlier with status 0.
int run_standalone();

}  // namespace tessivault
