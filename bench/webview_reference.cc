// The reference of the desktop benchmark: the least a GTK 3 + WebKitGTK
// program does to answer its page. It shows the page at the address given on
// the command line and offers it `window.quillmere.invoke(command, args)`
// over the same reply mechanism as the desktop program (a script message
// with reply, answered with a JSON text {"ok":...,"value":...}); every call
// is answered at once with null.
//
//   qm-bench-webview <url>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kPageSide = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.reference;
  const post = handler.postMessage.bind(handler);
  function invoke(cmd, args) {
    const text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return post(text).then((reply) => {
      const r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.value;
    });
  }
  Object.defineProperty(window, 'quillmere', {
    value: Object.freeze({ invoke, listen: () => () => {} }), enumerable: true });
})();
)JS";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  const nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  const bool ok = msg.is_object() && msg.contains("cmd");
  const nlohmann::json result = ok ? nlohmann::json(nullptr) : nlohmann::json("invalid message");
  const std::string answer = nlohmann::json{{"ok", ok}, {"value", result}}.dump();
  JSCValue* js = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, js);
  g_object_unref(js);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <url>\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "reference", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::reference", G_CALLBACK(on_message), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kPageSide, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
