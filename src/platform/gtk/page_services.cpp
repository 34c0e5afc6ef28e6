// What a page reaches of the shell without the bridge: its script dialogs as the shell's message
// boxes, its notifications through the notification service, and the guard that keeps a drop from
// navigating the window. Each is granted by the program's check on the window's current page.

#include <string>

#include "common/fatal.h"
#include "common/log.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

// Runs in every frame's isolated world. Unless a drag over the document is accepted, WebKit ends
// a drop the page did not take by loading what was dropped (a file:// address, a link) in the
// window. Accepting it here leaves the drop to the page's own listeners, which still get the files.
constexpr const char* kDropGuardScript = R"JS((() => {
  const accept = (ev) => { ev.preventDefault(); };
  window.addEventListener('dragover', accept, true);
  window.addEventListener('drop', accept, true);
})();
)JS";

// One page dialog waiting for the user. The page is held until the dialog is closed; a message box
// destroyed unanswered (its window closed) closes it with the cancelling answer.
struct PageDialog {
  WebKitScriptDialog* dialog = nullptr;
  GtkWidget* entry = nullptr;  // prompt only
};

void on_page_dialog_response(GtkDialog* box, gint response, gpointer data) {
  auto* pd = static_cast<PageDialog*>(data);
  const bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(pd->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(pd->dialog, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // No text set answers null, as a cancelled prompt does.
      if (ok)
        webkit_script_dialog_prompt_set_text(pd->dialog, gtk_entry_get_text(GTK_ENTRY(pd->entry)));
      break;
    default:
      break;
  }
  gtk_widget_destroy(GTK_WIDGET(box));
}

void on_page_dialog_destroy(GtkWidget*, gpointer data) {
  auto* pd = static_cast<PageDialog*>(data);
  webkit_script_dialog_close(pd->dialog);
  webkit_script_dialog_unref(pd->dialog);
  delete pd;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // The question before leaving a page stays the web view's own.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  if (!w->impl->page_allows(w, PageService::Dialogs)) return FALSE;

  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = message_box(w->window, w->impl->options.product_name,
                               webkit_script_dialog_get_message(dialog),
                               asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                               asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  auto* pd = new PageDialog{webkit_script_dialog_ref(dialog), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    pd->entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(pd->entry), initial ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(pd->entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
    gtk_box_pack_end(GTK_BOX(area), pd->entry, FALSE, FALSE, 0);
    gtk_widget_show(pd->entry);
  }
  g_signal_connect(box, "response", G_CALLBACK(on_page_dialog_response), pd);
  g_signal_connect(box, "destroy", G_CALLBACK(on_page_dialog_destroy), pd);
  // Answered through the response signal: the main loop keeps running while the page waits.
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  // Every other request keeps WebKit's answer, which is no.
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  auto* w = static_cast<ShellWindow*>(data);
  if (w->impl->page_allows(w, PageService::Notifications)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                              gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // Handled in every case, so WebKit never shows one of its own.
  if (!w->impl->page_allows(w, PageService::Notifications)) {
    const char* uri = webkit_web_view_get_uri(view);
    log::warn(log::kLib, "notification of {} in window {} refused", uri ? uri : "", w->label);
    return TRUE;
  }
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  // The service may take its time to answer (or be missing); the main thread does not wait.
  spawn_detached([app = w->impl->options.product_name, title = std::string(title ? title : ""),
                  body = std::string(body ? body : "")] {
    if (Status st = send_notice(app, title, body); !st) {
      log::warn(log::kLib, "notification not shown: {}", st.error());
    }
  });
  return TRUE;
}

}  // namespace

bool GtkShell::Impl::page_allows(ShellWindow* w, PageService service) const {
  const auto& check = options.handlers.page_service;
  if (!check) return false;
  const char* uri = webkit_web_view_get_uri(w->view);
  return check(w->label, uri ? uri : "", service);
}

void GtkShell::Impl::connect_page_services(ShellWindow* w) {
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
  g_signal_connect(w->view, "show-notification", G_CALLBACK(on_show_notification), w);
}

void GtkShell::Impl::install_drop_guard(ShellWindow* w) {
  WebKitUserScript* guard = webkit_user_script_new_for_world(
      kDropGuardScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "norvu-drops", nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, guard);
  webkit_user_script_unref(guard);
}

}  // namespace norvu_lib::platform::gtk
