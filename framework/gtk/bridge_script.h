// The page side of the command bridge, injected into web pages.
#pragma once

#include <string>

namespace qm {

// Script for top-level pages: defines window.quillmere.invoke/listen and the
// event entry point. `token` proves to the native side that a call came from
// this script in a top-level page (frames never receive it).
std::string top_frame_bridge_script(const std::string& token);

// Script for frames: window.quillmere.invoke exists but carries no token, so
// every call is refused by the access rule; listen never fires.
std::string subframe_bridge_script();

// Body of the function that hands one event to the top-level page's
// listeners, called with the arguments `name`, `payload` and `json` (1 when
// `payload` is JSON text to parse, 0 when it is the text payload itself).
// The payload travels as an argument, never as script source, so it is
// neither escaped nor compiled.
inline constexpr const char* kEventDispatchBody =
    "const emit = window.__quillmereEmit; if (emit) emit(name, payload, json === 1);";

// Name of the script message handler the scripts post to.
inline constexpr const char* kBridgeHandlerName = "quillmere";

}  // namespace qm
