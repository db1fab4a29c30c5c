#include "framework/plugins/dialog.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/lossy_utf8.h"
#include "framework/app.h"

namespace qm {
namespace {

// One chooser's answer, handed from the main thread to the waiting worker.
struct Answer {
  std::mutex mu;  // guards done and path
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> path;

  // The first call counts; later ones (the dialog's destruction after a
  // response) change nothing.
  void give(std::optional<std::string> p) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    path = std::move(p);
    cv.notify_all();
  }
};

using AnswerRef = std::shared_ptr<Answer>;

// The application's own visible top-level window, so the chooser stays
// above it; nullptr when there is none.
GtkWindow* parent_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && !GTK_IS_DIALOG(w) &&
        gtk_widget_get_visible(GTK_WIDGET(w))) {
      found = w;
    }
  }
  g_list_free(all);
  return found;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = lossy_utf8(name);
      g_free(name);
    }
  }
  (*static_cast<AnswerRef*>(data))->give(std::move(path));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A chooser destroyed without a response (its application going away)
// counts as cancelled. Runs last for every chooser and frees the reference.
void on_destroy(GtkWidget*, gpointer data) {
  auto* ref = static_cast<AnswerRef*>(data);
  (*ref)->give(std::nullopt);
  delete ref;
}

// Main thread only. Shows the chooser without waiting for it; `answer` gets
// the outcome when the user closes it.
void show_folder_chooser(const AnswerRef& answer) {
  if (!gdk_display_get_default()) {
    answer->give(std::nullopt);
    return;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* ref = new AnswerRef(answer);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), ref);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), ref);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

std::optional<std::string> pick_folder_via(const MainThreadPoster& post) {
  auto answer = std::make_shared<Answer>();
  post([answer] { show_folder_chooser(answer); });
  std::unique_lock<std::mutex> lock(answer->mu);
  answer->cv.wait(lock, [&] { return answer->done; });
  return std::move(answer->path);
}

std::optional<std::string> DialogPlugin::pick_folder(const AppHandle& app) const {
  return pick_folder_via([&app](std::function<void()> fn) { app.run_on_main_thread(std::move(fn)); });
}

}  // namespace qm
