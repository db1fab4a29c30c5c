// The GTK 3 + WebKitGTK shell: window "main", its web view, the in-process
// scheme of the built-in pages, the page side of the bridge and event
// delivery. Every GTK and WebKit call here runs on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "framework/gtk/gtk_shell.h"

#include "common/lossy_utf8.h"
#include "common/random_bytes.h"
#include "framework/app_config.h"
#include "framework/bridge_message.h"
#include "framework/gtk/bridge_script.h"
#include "framework/gtk/drop_guard.h"
#include "framework/invoke.h"
#include "framework/origin.h"
#include "framework/shell.h"
#include "framework/window.h"

namespace qm {
namespace {

constexpr const char* kBuiltinScheme = "quillmere";

// A fresh bridge proof: 16 random bytes as hex. sodium_init fails only
// without a random source, which the kernel always has.
std::string random_token() {
  (void)init_sodium();
  return random_hex(16);
}

std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Whether `s` can be the value of a GVariant string: UTF-8 without NUL.
bool is_variant_text(const std::string& s) {
  return s.find('\0') == std::string::npos && is_valid_utf8(s);
}

void delete_string(gpointer s) { delete static_cast<std::string*>(s); }

class GtkShell;

class GtkWebWindow : public Window {
 public:
  GtkWebWindow(std::string label, WebKitWebView* view) : label_(std::move(label)), view_(view) {}
  const std::string& label() const override { return label_; }
  Status navigate(const std::string& url) override {
    GError* err = nullptr;
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &err)) {
      std::string text = err ? err->message : "invalid URL";
      g_clear_error(&err);
      return Err(text);
    }
    webkit_web_view_load_uri(view_, url.c_str());
    return Status::Ok();
  }
  std::string url() const override {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  WebKitWebView* view() const { return view_; }

 private:
  std::string label_;
  WebKitWebView* view_;
};

class GtkShell : public Shell {
 public:
  GtkShell(AppConfig config, PageCallSink on_call) : config_(std::move(config)), on_call_(std::move(on_call)) {}

  bool init(std::string* error) {
    if (!gtk_init_check(nullptr, nullptr)) {
      *error = "failed to initialise GTK: cannot open display";
      return false;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kBuiltinScheme, &GtkShell::on_builtin_page, this,
                                           nullptr);

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandlerName,
                                                                           nullptr);
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                     G_CALLBACK(&GtkShell::on_message), this);
    install_scripts();

    const WindowConfig& wc = config_.window;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
    if (wc.min_width > 0 || wc.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = wc.min_width;
      geometry.min_height = wc.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (wc.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
    // A page kept in WebKit's page cache would come back (back, forward) with
    // the bridge proof it was loaded with, retired once another site was
    // shown; loading it afresh gives it the current one.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    keep_drops_in_page(view);
    window_ = std::make_unique<GtkWebWindow>(wc.label, view);
    gtk_widget_show_all(win);
    const std::string first = std::string(kBuiltinScheme) + "://localhost" + wc.first_page;
    webkit_web_view_load_uri(view, first.c_str());
    return true;
  }

  void post_to_main(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queue_.push_back(std::move(fn));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain, this, nullptr);
    }
  }

  void deliver_event(const std::string& name, Json payload, std::function<void()> done) override {
    // Only the application page hears events; the origin is checked again
    // for every event because the window may have left it.
    if (!window_ || !same_origin(window_->url(), config_.web_origin) || !is_variant_text(name)) {
      done();
      return;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "name", g_variant_new_string(name.c_str()));
    // A text goes as it is, without a copy, unless it cannot be a GVariant
    // string; then, like every other payload, as JSON text.
    const bool as_text = payload.is_string() && is_variant_text(payload.get_ref<const std::string&>());
    auto* text = new std::string(as_text ? std::move(payload.get_ref<std::string&>()) : dump_json(payload));
    g_variant_dict_insert_value(&args, "payload",
                                g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
                                                        &delete_string, text));
    g_variant_dict_insert_value(&args, "json", g_variant_new_int32(as_text ? 0 : 1));
    webkit_web_view_call_async_javascript_function(window_->view(), kEventDispatchBody, -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr,
                                                   &GtkShell::on_event_handled,
                                                   new std::function<void()>(std::move(done)));
  }

  Window* window(const std::string& label) override {
    return window_ && window_->label() == label ? window_.get() : nullptr;
  }

  void run_loop() override { gtk_main(); }

 private:
  void install_scripts() {
    webkit_user_content_manager_remove_all_scripts(content_);
    const std::string top = top_frame_bridge_script(token_);
    const std::string sub = subframe_bridge_script();
    WebKitUserScript* s1 = webkit_user_script_new(top.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                  nullptr);
    WebKitUserScript* s2 = webkit_user_script_new(sub.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                  nullptr);
    webkit_user_content_manager_add_script(content_, s1);
    webkit_user_content_manager_add_script(content_, s2);
    webkit_user_script_unref(s1);
    webkit_user_script_unref(s2);
  }

  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard<std::mutex> lock(self->queue_mu_);
        if (self->queue_.empty()) {
          self->drain_scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        batch.swap(self->queue_);
      }
      for (auto& fn : batch) fn();
    }
  }

  // The page has run the event's listeners, or the call failed (the page
  // went away): either way the event is done with.
  static void on_event_handled(GObject* view, GAsyncResult* result, gpointer done_ptr) {
    std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(done_ptr));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    g_clear_error(&error);
    (*done)();
  }

  static void on_builtin_page(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto it = self->config_.builtin_pages.find(path ? path : "");
    if (it == self->config_.builtin_pages.end()) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const std::string& body = it->second;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), body.size(), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), "text/html");
    g_object_unref(stream);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // A foreign top-level page has seen the current token: retire it, so a
    // frame of that origin inside a later application page cannot use it.
    if (!uri || !same_origin(uri, self->config_.web_origin)) {
      self->token_ = random_token();
      self->install_scripts();
    }
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    webkit_script_message_reply_ref(reply);
    auto channel = std::make_shared<ReplyChannel>([self, reply](bool ok, Json v) {
      self->post_to_main([self, reply, ok, v = std::move(v)] {
        const std::string text = dump_json(Json{{"ok", ok}, {"value", v}});
        if (!self->reply_context_) self->reply_context_ = jsc_context_new();
        JSCValue* js = jsc_value_new_string(self->reply_context_, text.c_str());
        webkit_script_message_reply_return_value(reply, js);
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
      });
    });

    if (!jsc_value_is_string(value)) {
      channel->reject_text("invalid message");
      return TRUE;
    }
    // Only the envelope is read before the access rule; the arguments are
    // read by the receiver once the call is allowed.
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
    const std::string_view message(text.get());
    Result<BridgeEnvelope> envelope = read_bridge_envelope(message);
    if (!envelope.ok()) {
      channel->reject_text(envelope.error());
      return TRUE;
    }
    Invoke call;
    call.command = std::move(envelope->command);
    call.reply = channel;
    call.window_label = self->window_ ? self->window_->label() : "";
    call.page_url = self->window_ ? self->window_->url() : "";
    const bool trusted = envelope->token == self->token_;
    self->on_call_(std::move(call), trusted, message);
    return TRUE;
  }

  AppConfig config_;
  PageCallSink on_call_;
  // Where replies are made: a context of our own for the life of the
  // process. The context a message arrives in is WebKit's, which it drops
  // after a while without messages; a reply that kept it alive past that
  // point, or was made in it, would outlive what it answers.
  JSCContext* reply_context_ = nullptr;
  std::string token_ = random_token();
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<GtkWebWindow> window_;

  std::mutex queue_mu_;  // guards queue_ and drain_scheduled_
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
};

}  // namespace

std::shared_ptr<Shell> make_gtk_shell(const AppConfig& config, PageCallSink on_call, std::string* error) {
  auto shell = std::make_shared<GtkShell>(config, std::move(on_call));
  if (!shell->init(error)) return nullptr;
  return shell;
}

}  // namespace qm
