// The window on Linux: GTK 3 with a WebKitGTK web view. The page is served from the program
// under the scheme of gtk_bridge.h and speaks the protocol of native_bridge.h; its calls arrive as
// script messages, run on a small pool (App's calls wait on HTTP up to CallTimeout) and are settled
// back on the GTK thread.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.h"
#include "cmd/hushgate-ui/shell.h"
#include "ui/gtk_bridge.h"
#include "ui/native_bridge.h"
#include "ui/page.h"

namespace hushgate::ui {
namespace {

constexpr int callThreads = 4;

// What the shell's GTK callbacks share. Lives for the whole Run; the pool is joined before
// it goes.
struct window {
  App* app = nullptr;
  GtkWidget* top = nullptr;
  WebKitWebView* view = nullptr;  // null once the window is gone
  boost::asio::thread_pool calls{callThreads};
  // The last press of the main button on the page, for a move that the page asks for.
  bool pressed = false;
  guint button = 0;
  gint rootX = 0, rootY = 0;
  guint32 time = 0;
  // Why the run ended, when not by the page's quit.
  std::string failure;
};

// The answer to one call, carried to the GTK thread.
struct settle {
  window* w;
  std::string script;
};

gboolean deliver(gpointer p) {
  const std::unique_ptr<settle> s(static_cast<settle*>(p));
  if (s->w->view != nullptr) {
    webkit_web_view_evaluate_javascript(s->w->view, s->script.data(),
                                        static_cast<gssize>(s->script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void servePage(WebKitURISchemeRequest* req, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  const NativeResponse r = ServeNative(method != nullptr ? method : "GET",
                                       webkit_uri_scheme_request_get_uri(req), PageOrigin);
  // The body is constant data: the page file's bytes or a fixed text.
  GInputStream* in = g_memory_input_stream_new_from_data(
      r.Body.data(), static_cast<gssize>(r.Body.size()), nullptr);
  WebKitURISchemeResponse* res =
      webkit_uri_scheme_response_new(in, static_cast<gint64>(r.Body.size()));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(r.Status), r.Reason.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : HeaderLines(r.Headers)) {
    if (name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(res, std::string(MediaType(value)).c_str());
    }
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(res, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(in);
}

void opened(GObject*, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &err)) {
    base::Log(std::string("window: cannot open the browser: ") + err->message);
    g_error_free(err);
  }
}

#if defined(HUSHGATE_TEST_BUILD)
// Test build: with HUSHGATE_WINDOW_PROBE set, once the page is ready the shell drives it
// through its own bridge and logs what it saw, then the page quits the window.
constexpr std::string_view probeScript = R"js(
  for (let i = 0; i < 400 && !window.App; i++) await new Promise((r) => setTimeout(r, 25));
  const s = await App.Status();
  let rejected = '';
  try { await App.DemoSkip('x'); } catch (e) { rejected = String(e); }
  // Away from the page nothing loads, in this window or a new one.
  const here = location.href;
  const opened = window.open('about:blank', '_blank') !== null;
  location.href = 'about:blank';
  await new Promise((r) => setTimeout(r, 300));
  const stayed = location.href === here && !opened;
  const h1 = document.querySelector('#content h1');
  const out = JSON.stringify({
    reachable: s.reachable, demo: s.demo, rejected, stayed,
    screen: h1 ? h1.textContent : '', width: innerWidth, height: innerHeight,
    background: getComputedStyle(document.body).backgroundColor,
  });
  if (probe !== 'stay') setTimeout(() => Shell.quit(), 100);
  return out;
)js";

void snapped(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &err);
  const char* path = std::getenv("HUSHGATE_WINDOW_SNAPSHOT");
  if (s == nullptr) {
    base::Log(std::string("window: snapshot failed: ") + err->message);
    g_error_free(err);
  } else {
    const cairo_status_t st = cairo_surface_write_to_png(s, path);
    base::Log(std::string("window: snapshot ") +
              (st == CAIRO_STATUS_SUCCESS ? path : cairo_status_to_string(st)));
    cairo_surface_destroy(s);
  }
  gtk_main_quit();
}

void probed(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (v == nullptr) {
    base::Log(std::string("window: probe failed: ") + err->message);
    g_error_free(err);
    gtk_main_quit();
    return;
  }
  gchar* text = jsc_value_to_string(v);
  base::Log(std::string("window: probe ") + text);
  g_free(text);
  g_object_unref(v);
  // With a snapshot asked for, the window as drawn goes to that PNG file, then it closes.
  if (std::getenv("HUSHGATE_WINDOW_SNAPSHOT") != nullptr) {
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapped, nullptr);
  }
}

// The probe: the fixed one above, or with HUSHGATE_WINDOW_SCRIPT the body of an async
// function read from that file (it drives the page and returns a text to log).
void probe(window& w) {
  const char* mode = std::getenv("HUSHGATE_WINDOW_PROBE");
  if (mode == nullptr) {
    return;
  }
  base::Log("window: page ready");
  std::string script(probeScript);
  if (const char* file = std::getenv("HUSHGATE_WINDOW_SCRIPT"); file != nullptr) {
    gchar* text = nullptr;
    if (!g_file_get_contents(file, &text, nullptr, nullptr)) {
      base::Log(std::string("window: cannot read ") + file);
      gtk_main_quit();
      return;
    }
    script = text;
    g_free(text);
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "probe", "s", mode);
  webkit_web_view_call_async_javascript_function(
      w.view, script.data(), static_cast<gssize>(script.size()), g_variant_dict_end(&args),
      nullptr, nullptr, nullptr, probed, nullptr);
}
#else
void probe(window&) {}
#endif

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
  window& w = *static_cast<window*>(p);
  // Only the page itself talks to App (the shell never leaves it, but it is checked here).
  const char* at = w.view != nullptr ? webkit_web_view_get_uri(w.view) : nullptr;
  if (at == nullptr || !OnPage(at)) {
    return;
  }
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) {
    base::Log("window: " + std::string(ErrBadMessage.Text()));
    return;
  }
  gchar* raw = jsc_value_to_string(v);
  auto m = ParseNativeMessage(raw);
  g_free(raw);
  if (!m) {
    base::Log("window: " + m.error().Text());
    return;
  }
  switch (m->Kind) {
    case NativeKind::Call:
      boost::asio::post(w.calls,
                        [&w, id = m->Id, op = std::move(m->Op), args = std::move(m->Args)] {
                          auto out = w.app->Call(op, args);
                          g_idle_add(deliver, new settle{&w, ReplyScript(NativeReply(id, out))});
                        });
      break;
    case NativeKind::Quit:
      gtk_main_quit();
      break;
    case NativeKind::Minimise:
      gtk_window_iconify(GTK_WINDOW(w.top));
      break;
    case NativeKind::Open:
      if (!AllowedExternalURL(m->URL)) {
        base::Log("window: opens only http and https addresses in the browser");
        break;
      }
      // Handed to the desktop's default handler for the scheme; no shell is involved.
      g_app_info_launch_default_for_uri_async(m->URL.c_str(), nullptr, nullptr, opened, nullptr);
      break;
    case NativeKind::Drag:
      if (w.pressed) {
        w.pressed = false;
        gtk_window_begin_move_drag(GTK_WINDOW(w.top), static_cast<gint>(w.button), w.rootX, w.rootY,
                                   w.time);
      }
      break;
    case NativeKind::Ready:
      probe(w);
      break;
  }
}

gboolean onPress(GtkWidget*, GdkEventButton* e, gpointer p) {
  window& w = *static_cast<window*>(p);
  if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY) {
    w.pressed = true;
    w.button = e->button;
    w.rootX = static_cast<gint>(e->x_root);
    w.rootY = static_cast<gint>(e->y_root);
    w.time = e->time;
  }
  return FALSE;  // the page sees every press
}

gboolean onRelease(GtkWidget*, GdkEventButton*, gpointer p) {
  static_cast<window*>(p)->pressed = false;  // a late drag request moves nothing
  return FALSE;
}

// Only the page loads in the window; links elsewhere and new windows are refused.
gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                  gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (uri != nullptr && OnPage(uri)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// The page's own menu-less look: a context menu only where text is edited (copy, paste).
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                       gpointer) {
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

void onCrash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  static_cast<window*>(p)->failure = "window: the web view's process ended";
  gtk_main_quit();
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

// Ctrl+C or a polite kill ends the run as the page's quit does.
gboolean onSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

class gtkShell final : public Shell {
 public:
  base::Status Run(App& app) override {
    g_set_prgname("hushgate");
    if (!gtk_init_check(nullptr, nullptr)) {
      return base::Fail(
          base::Error("window: cannot open the display; open the page in a browser with -serve "
                      "127.0.0.1:PORT"));
    }
    window w;
    w.app = &app;

    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, std::string(PageScheme).c_str(), servePage, nullptr,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(ctx), std::string(PageScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string scriptText(BridgeScript());
    const std::string allow = std::string(PageOrigin) + "/*";
    const char* allowList[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(scriptText.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(BridgeHandler);
    g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                     G_CALLBACK(onMessage), &w);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#if defined(HUSHGATE_TEST_BUILD)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                          "user-content-manager", content, "settings", settings,
                                          nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // The page's background from the first frame on: no white flash while it loads.
    const GdkRGBA bg{WindowSettings::Red / 255.0, WindowSettings::Green / 255.0,
                     WindowSettings::Blue / 255.0, WindowSettings::Alpha / 255.0};
    webkit_web_view_set_background_color(w.view, &bg);
    gtk_widget_set_size_request(GTK_WIDGET(w.view), WindowSettings::Width, WindowSettings::Height);
    g_signal_connect(w.view, "button-press-event", G_CALLBACK(onPress), &w);
    g_signal_connect(w.view, "button-release-event", G_CALLBACK(onRelease), &w);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(onPolicy), nullptr);
    g_signal_connect(w.view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(onCrash), &w);

    w.top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* top = GTK_WINDOW(w.top);
    gtk_window_set_title(top, std::string(WindowSettings::Title).c_str());
    gtk_window_set_decorated(top, WindowSettings::Frameless ? FALSE : TRUE);
    gtk_window_set_resizable(top, WindowSettings::Resizable ? TRUE : FALSE);
    gtk_window_set_default_size(top, WindowSettings::Width, WindowSettings::Height);
    gtk_window_set_position(top, GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #08100c; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.top), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(w.top, "delete-event", G_CALLBACK(onDelete), nullptr);
    gtk_container_add(GTK_CONTAINER(w.top), GTK_WIDGET(w.view));

    const guint interrupt = g_unix_signal_add(SIGINT, onSignal, nullptr);
    const guint terminate = g_unix_signal_add(SIGTERM, onSignal, nullptr);
    app.SetContext(w.top);
    webkit_web_view_load_uri(w.view, std::string(PageURL).c_str());
    gtk_widget_show_all(w.top);
    gtk_main();
    g_source_remove(interrupt);
    g_source_remove(terminate);

    // The window goes at once; calls still under way finish before App may go.
    gtk_widget_destroy(w.top);
    w.view = nullptr;
    w.top = nullptr;
    w.calls.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!w.failure.empty()) {
      return base::Fail(base::Error(w.failure));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Shell> NativeShell() {
  return std::make_unique<gtkShell>();
}

}  // namespace hushgate::ui
