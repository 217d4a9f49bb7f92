// The floor bench_startup measures the shell against: a GTK window with one web view, nothing
// else. It loads the opening page HTML it is given and, as soon as its main loop runs, the app
// address (an exchange URL the bench obtained for it): the shell does the same, its handshake
// being over long before the engine has shown anything, so its navigation follows the opening
// page at once. The devservice's certificate is accepted the way the shell's development build
// does it, up front; no user script, no extension, no user agent, no cookie file. With --sandbox
// the web process runs in WebKit's sandbox, as the shell's does. An app URL of "-" keeps the
// opening page on screen.
//
//   bench_bare_engine [--sandbox] <profile folder> <opening page .html> <app URL | ->
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/gtk/dev_ca.h"

namespace {

struct Run {
  WebKitWebView* view;
  std::string app_url;
};

gboolean open_app(gpointer data) {
  auto* run = static_cast<Run*>(data);
  webkit_web_view_load_uri(run->view, run->app_url.c_str());
  return G_SOURCE_REMOVE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  bool sandbox = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--sandbox") == 0) {
    sandbox = true;
    first = 2;
  }
  if (argc - first != 3) {
    std::fprintf(stderr, "usage: %s [--sandbox] <profile folder> <page.html> <app URL>\n", argv[0]);
    return 2;
  }
  const std::string profile = argv[first];
  std::ifstream page_file(argv[first + 1], std::ios::binary);
  std::ostringstream page;
  page << page_file.rdbuf();
  if (!page_file || page.str().empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[first + 1]);
    return 2;
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  // A profile on disk like the shell's (a fresh folder per run), not an ephemeral one.
  const std::string data = profile + "/data";
  const std::string cache = profile + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
  corvantis::gtk::allow_dev_certificate(context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare engine");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.str().c_str(), nullptr);
  Run run{WEBKIT_WEB_VIEW(view), argv[first + 2]};
  if (run.app_url != "-") g_idle_add(open_app, &run);

  gtk_main();
  g_object_unref(context);
  return 0;
}
