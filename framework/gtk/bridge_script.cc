/*
 * Builds the page-side bridge scripts as text. Each script is a function that runs at once and
 * returns early in the wrong kind of window or when the WebKit message handler is missing. It then
 * defines invoke on a shared core, which serializes a call to JSON, sends byte arguments as an
 * array of numbers, and rejects with the reply's value when ok is false.
 */
#include "framework/gtk/bridge_script.h"

namespace qm {
namespace {

// Shared by both scripts: `post` sends a message and resolves with the
// native reply text {"ok":bool,"value":...}.
constexpr const char* kInvokeCore = R"JS(
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.quillmere;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  function invoke(cmd, args) {
    const msg = { cmd: String(cmd) };
    if (TOKEN !== null) msg.token = TOKEN;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      msg.raw = Array.from(bytes);
    } else {
      msg.args = args === undefined ? {} : args;
    }
    let text;
    try { text = stringify(msg); } catch (e) { return Promise.reject(String(e)); }
    return post(text).then((reply) => {
      const r = parse(reply);
      if (r.ok) return r.value;
      throw r.value;
    });
  }
)JS";

}  // namespace

// The token is placed between double quotes as written, so it must need no JavaScript escaping.
// emit loops over a copy of each listener set, so a listener that unsubscribes during dispatch
// does no harm, and it logs a listener's exception while the rest still run.
std::string top_frame_bridge_script(const std::string& token) {
  return std::string("(() => {\n  if (window.top !== window) return;\n  const TOKEN = \"") + token +
         "\";\n" + kInvokeCore + R"JS(
  const listeners = new Map();
  function listen(event, fn) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { fn };
    set.add(entry);
    return () => { set.delete(entry); };
  }
  function emit(name, payload, json) {
    const set = listeners.get(name);
    if (!set) return;
    if (json) payload = parse(payload);
    for (const entry of Array.from(set)) {
      try { entry.fn(payload); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, 'quillmere', {
    value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__quillmereEmit', { value: emit });
})();
)JS";
}

// Its guard is the opposite of the top-level script's, so a window passes only one of the two.
// Here listen returns an unsubscribe function that does nothing.
std::string subframe_bridge_script() {
  return std::string("(() => {\n  if (window.top === window) return;\n  const TOKEN = null;\n") +
         kInvokeCore + R"JS(
  Object.defineProperty(window, 'quillmere', {
    value: Object.freeze({ invoke, listen: () => () => {} }), enumerable: true });
})();
)JS";
}

}  // namespace qm
