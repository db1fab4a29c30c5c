#include "framework/gtk/drop_guard.h"

namespace qm {
namespace {

constexpr const char* kGuardKey = "qm-drop-guard";

// Open from the moment a drag leaves the view (GTK signals the leave just
// before a drop) until the web process has answered a request sent after
// it, so after any navigation the drop asked for.
struct DropGuard {
  bool open = false;
  unsigned serial = 0;  // of the latest leave; an older answer closes nothing
};

struct Fence {
  WebKitWebView* view;  // referenced until the answer
  unsigned serial;
};

DropGuard* guard_of(WebKitWebView* view) {
  return static_cast<DropGuard*>(g_object_get_data(G_OBJECT(view), kGuardKey));
}

void on_fence_answer(GObject* source, GAsyncResult* result, gpointer fence_ptr) {
  auto* fence = static_cast<Fence*>(fence_ptr);
  (void)webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  DropGuard* guard = guard_of(fence->view);
  if (guard->serial == fence->serial) guard->open = false;
  g_object_unref(fence->view);
  delete fence;
}

// Runs once the drop (if any) has been handed to the web process: the round
// trip queues behind it there.
gboolean send_fence(gpointer fence_ptr) {
  auto* fence = static_cast<Fence*>(fence_ptr);
  webkit_web_view_can_execute_editing_command(fence->view, WEBKIT_EDITING_COMMAND_COPY, nullptr,
                                              &on_fence_answer, fence);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(widget);
  DropGuard* guard = guard_of(view);
  guard->open = true;
  g_object_ref(view);
  g_idle_add(&send_fence, new Fence{view, ++guard->serial});
}

// Whether a document started the navigation: it then names itself as the
// referrer. WebKit's own load of a dropped item comes from no document and,
// like an address the user types, carries none.
bool started_by_a_document(WebKitNavigationAction* action) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
  return headers != nullptr && soup_message_headers_get_one(headers, "Referer") != nullptr;
}

// WebKit's navigation for a drop carries no gesture, no link click and no
// referrer; the page's own navigations from its drop handler (at once or
// from a timer) name the page and go through.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !guard_of(view)->open) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_OTHER ||
      webkit_navigation_action_is_user_gesture(action) || started_by_a_document(action)) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void keep_drops_in_page(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kGuardKey, new DropGuard(),
                         [](gpointer p) { delete static_cast<DropGuard*>(p); });
  g_signal_connect(view, "drag-leave", G_CALLBACK(&on_drag_leave), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
}

}  // namespace qm
