// Drops on the web view stay in the page.
#pragma once

#include <webkit2/webkit2.h>

namespace qm {

// Keeps drops on `view` from navigating it: where the page does not take a
// dropped file or link itself, WebKit would open it in the page's place.
// The page still receives every drop through its own DOM drag-and-drop
// events, and a navigation it starts itself (from its drop handler too)
// goes through: such a navigation names the page as its referrer, WebKit's
// own never does. (A page that sends no referrer at all cannot navigate in
// the moment between a drop and WebKit's end of it.) Call once, on the main
// thread.
void keep_drops_in_page(WebKitWebView* view);

}  // namespace qm
