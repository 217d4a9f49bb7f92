/* Runs inside each web process. Gives every document a read-only window.ipc whose postMessage
 * hands the text to the UI process together with the URL and the security origin of the document
 * that owns that window, as the engine knows them: the page chooses the text, never the sender.
 * Names the caller of every clipboard read to the UI before the engine asks it for permission
 * (see install_clipboard_guard). Also holds back the page's top-level navigations to other
 * origins before their first byte leaves (see on_send_request). */
#include <string.h>
#include <webkit2/webkit-web-extension.h>

/* Page to UI: "ipc" (text, frame URL, is main frame, document origin), "clipboard" (frame URL and
 * document origin of a clipboard read's caller, or "" and "" for nobody), "uri" (the
 * page's URL, which changes first when a top-level load starts) and "held" (a top-level request
 * held back here, and the URL it was redirected from or ""). UI to page: "own" (a top-level load
 * the UI starts itself next). The UI process uses the same names. */
#define MESSAGE_IPC "corvantis.ipc"
#define MESSAGE_CLIPBOARD "corvantis.clipboard"
#define MESSAGE_URI "corvantis.uri"
#define MESSAGE_HELD "corvantis.held"
#define MESSAGE_OWN "corvantis.own"
/* What a held request asks for instead: an address of no scheme the engine knows, whose load
 * fails without a byte sent. The UI process shows no error page for it. */
#define HELD_URI "corvantis-held:"

/* Per page: the origin of the document the main frame shows, and the UI's next own load. */
#define KEY_TOP_ORIGIN "corvantis-top-origin"
#define KEY_OWN_URI "corvantis-own-uri"

static WebKitWebExtension* extension_instance;

/* A script world of our own: what page scripts change in theirs (window.origin redefined, say)
 * is not seen from it. */
static WebKitScriptWorld* inspection_world;

/* Windows come and go inside one frame. A postMessage bound to an earlier window of the frame
 * (kept by a script that navigated the frame to another document) must not speak for the
 * current one, so each binding remembers which window of its frame it was made for. */
static GHashTable* frame_generations; /* frame id -> guint64 generation of its current window */

static guint64 current_generation(guint64 frame_id);

/* A binding does not keep its frame: a frame removed from its page goes (and with it, through
 * forget_frame, its generation), and a script that kept its window's postMessage then calls a
 * binding of nobody, which does nothing. A strong reference kept the frame's object past its
 * document, and reading that document crashed the web process. */
typedef struct {
  guint64 page_id;
  guint64 frame_id;
  guint64 generation;
  GWeakRef frame;
} Binding;

static Binding* binding_new(WebKitWebPage* page, WebKitFrame* frame, guint64 generation) {
  Binding* binding = g_new0(Binding, 1);
  binding->page_id = webkit_web_page_get_id(page);
  binding->frame_id = webkit_frame_get_id(frame);
  binding->generation = generation;
  g_weak_ref_init(&binding->frame, frame);
  return binding;
}

static void binding_free(gpointer data) {
  Binding* binding = data;
  g_weak_ref_clear(&binding->frame);
  g_free(binding);
}

/* The binding's frame while it shows the window the binding was made for; NULL (nobody)
 * otherwise. A reference the caller drops. */
static WebKitFrame* binding_frame(Binding* binding) {
  if (binding->generation != current_generation(binding->frame_id)) return NULL;
  return g_weak_ref_get(&binding->frame);
}

static guint64 current_generation(guint64 frame_id) {
  gpointer value = g_hash_table_lookup(frame_generations, &frame_id);
  return value != NULL ? *(guint64*)value : 0;
}

static void set_generation(guint64 frame_id, guint64 generation) {
  guint64* key = g_new(guint64, 1);
  guint64* value = g_new(guint64, 1);
  *key = frame_id;
  *value = generation;
  g_hash_table_replace(frame_generations, key, value);
}

/* `expression` evaluated in our own world of the frame's document, as text; "" when it cannot be
 * read. */
static char* document_text(WebKitFrame* frame, const char* expression) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, inspection_world);
  if (context == NULL) return g_strdup("");
  char* text = NULL;
  JSCValue* value = jsc_context_evaluate(context, expression, -1);
  if (jsc_context_get_exception(context) != NULL) {
    jsc_context_clear_exception(context);
  } else if (value != NULL && jsc_value_is_string(value)) {
    text = jsc_value_to_string(value);
  }
  if (value != NULL) g_object_unref(value);
  g_object_unref(context);
  return text != NULL ? text : g_strdup("");
}

/* The frame document's own security origin as the engine serializes it: "null" when it is opaque
 * (a sandboxed frame, whatever its URL), "" when it cannot be read. */
static char* document_origin(WebKitFrame* frame) { return document_text(frame, "self.origin"); }

/* The URL of the document itself. The frame's URL is not it: a top-level load that was started
 * and then failed (one held back here, say) leaves the frame reporting the address it was going
 * to while the old document stays. */
static char* document_url(WebKitFrame* frame) { return document_text(frame, "document.URL"); }

static void post_message(GPtrArray* arguments, gpointer user_data) {
  Binding* binding = user_data;
  JSCContext* context = jsc_context_get_current();
  char* text = NULL;
  if (arguments->len > 0) {
    /* String(value), as a browser's messaging does; a throwing toString propagates. */
    text = jsc_value_to_string(g_ptr_array_index(arguments, 0));
    if (text == NULL || (context != NULL && jsc_context_get_exception(context) != NULL)) {
      g_free(text);
      return;
    }
  } else {
    text = g_strdup("undefined");
  }
  WebKitFrame* frame = binding_frame(binding);
  WebKitWebPage* page = webkit_web_extension_get_page(extension_instance, binding->page_id);
  if (frame == NULL || page == NULL) {
    if (frame != NULL) g_object_unref(frame);
    g_free(text);
    return;
  }
  char* uri = document_url(frame);
  char* origin = document_origin(frame);
  GVariant* parameters =
      g_variant_new("(ssbs)", text, uri, webkit_frame_is_main_frame(frame), origin);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(MESSAGE_IPC, parameters), NULL,
                                       NULL, NULL);
  g_free(origin);
  g_free(uri);
  g_free(text);
  g_object_unref(frame);
}

/* Called by the guarded clipboard functions: with true before the engine's function runs, to
 * name its caller, and with false once it has returned, to name nobody again. Always sends: a
 * call nobody named would be judged by whoever was named last. A binding of an earlier window of
 * the frame names nobody (""), which the UI trusts for nothing.
 * Why the end is said too: the engine's request can reach the UI ahead of the name sent just
 * before it (the engine asks with a synchronous message, which the UI process may handle before
 * the asynchronous ones already queued; measured with execCommand's paste), and the UI then
 * judges it by the name it holds. Without the end that would be the last caller named, possibly
 * another document whose call asked nothing (an editing command), whose name stayed: a frame of
 * another site pasting after the service's page had run execCommand("bold") was judged as the
 * service's page. With it, the UI holds nobody between calls; a request that overtakes its own
 * name is refused. The engine asks before its function returns (a read's promise settles later),
 * so the end never comes before the request it closes. A guarded call made inside another
 * (from an event the engine dispatches during it) also ends the outer one's name: a request of
 * the outer one after that is refused, never given to someone else. */
static void announce_clipboard_read(GPtrArray* arguments, gpointer user_data) {
  Binding* binding = user_data;
  WebKitWebPage* page = webkit_web_extension_get_page(extension_instance, binding->page_id);
  if (page == NULL) return;
  WebKitFrame* frame = arguments->len > 0 && jsc_value_to_boolean(g_ptr_array_index(arguments, 0))
                           ? binding_frame(binding)
                           : NULL;
  char* uri = frame != NULL ? document_url(frame) : g_strdup("");
  char* origin = frame != NULL ? document_origin(frame) : g_strdup("");
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(MESSAGE_CLIPBOARD, g_variant_new("(ss)", uri, origin)), NULL,
      NULL, NULL);
  g_free(origin);
  g_free(uri);
  if (frame != NULL) g_object_unref(frame);
}

/* Every way a script can have the engine ask for the clipboard's content goes through a guard
 * that names its caller first: the async Clipboard API's reads, and execCommand (a "paste"
 * among its commands; all of them are named, since telling which command it is would mean
 * converting the page's argument to text before the engine does). Each guard takes the place of
 * the engine's function on its prototype before any page script runs, as a proxy of it (the same
 * name and length, no prototype, no constructor, "[native code]" for its text) that returns what
 * the engine's returns, and the property keeps the engine's own attributes: a page may assign,
 * redefine or delete it as in any browser, and then calls what it put there. What it cannot do
 * is reach the engine's function without the guard: the original is held only by the proxy,
 * whose handler (no prototype, so a trap set on Object.prototype is never looked up) is out of
 * the page's reach, and every window gets its guards before its first script, so a fresh frame
 * offers no unguarded copy either. A page that replaces a guard can read the clipboard only
 * through the guard it saved, which names its own document. */
static const char CLIPBOARD_GUARD[] =
    "(function (announce) {"
    "  'use strict';"
    "  const apply = Reflect.apply;"
    "  const describe = Object.getOwnPropertyDescriptor;"
    "  const define = Object.defineProperty;"
    "  const ProxyOf = Proxy;"
    "  const handler = { __proto__: null, apply: function (target, self, args) {"
    "    announce(true);"
    "    try { return apply(target, self, args); } finally { announce(false); }"
    "  } };"
    "  const guard = function (owner, name) {"
    "    const found = owner ? describe(owner, name) : undefined;"
    "    if (found === undefined || typeof found.value !== 'function') return;"
    "    define(owner, name, { __proto__: null, value: new ProxyOf(found.value, handler),"
    "      writable: found.writable, enumerable: found.enumerable,"
    "      configurable: found.configurable });"
    "  };"
    "  if (typeof Clipboard === 'function') {"
    "    guard(Clipboard.prototype, 'read');"
    "    guard(Clipboard.prototype, 'readText');"
    "  }"
    "  if (typeof Document === 'function') guard(Document.prototype, 'execCommand');"
    "})";

static void install_clipboard_guard(JSCContext* context, Binding* binding) {
  JSCValue* installer = jsc_context_evaluate(context, CLIPBOARD_GUARD, -1);
  JSCValue* announce = jsc_value_new_function_variadic(
      context, "announce", G_CALLBACK(announce_clipboard_read), binding, binding_free, G_TYPE_NONE);
  JSCValue* result = NULL;
  if (installer != NULL && jsc_value_is_function(installer)) {
    result = jsc_value_function_call(installer, JSC_TYPE_VALUE, announce, G_TYPE_NONE);
  }
  /* Not expected: each window is guarded once, before its first script, and its prototypes are
   * still the engine's then (see on_window_object_cleared). */
  if (jsc_context_get_exception(context) != NULL) jsc_context_clear_exception(context);
  if (result != NULL) g_object_unref(result);
  g_object_unref(announce);
  if (installer != NULL) g_object_unref(installer);
}

static void forget_frame(gpointer data, GObject* frame) {
  (void)frame;
  guint64 frame_id = *(guint64*)data;
  g_hash_table_remove(frame_generations, &frame_id);
  g_free(data);
}

/* "scheme://host:port" of an http or https URL; NULL for anything else, which sends nothing over
 * the network and whose origin equals none. */
static char* network_origin(const char* uri) {
  if (uri == NULL) return NULL;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, NULL);
  if (parsed == NULL) return NULL;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  int port = g_uri_get_port(parsed);
  char* origin = NULL;
  const gboolean https = g_ascii_strcasecmp(scheme, "https") == 0;
  if ((https || g_ascii_strcasecmp(scheme, "http") == 0) && host != NULL && *host != '\0') {
    char* lower_host = g_ascii_strdown(host, -1);
    origin = g_strdup_printf("%s://%s:%d", https ? "https" : "http", lower_host,
                             port > 0 ? port
                             : https  ? 443
                                      : 80);
    g_free(lower_host);
  }
  g_uri_unref(parsed);
  return origin;
}

static const char* request_header(WebKitURIRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  return headers != NULL ? soup_message_headers_get_one(headers, name) : NULL;
}

/* The engine calls this for every request of the page, frames and subresources included, before
 * anything of it is sent. The UI decides top-level navigations but cannot tell them from frame
 * navigations before they start, so a page-initiated top-level request to another origin than the
 * shown document's is held here and reported; the UI asks its navigation handler and starts the
 * load itself if that allows it.
 * - Sec-Fetch-Dest tells the top document ("document") from frames. The engine leaves fetch
 *   metadata off for targets it deems not trustworthy (plain http to other hosts); such a request
 *   is top-level when it is for the address the page is already moving to.
 * - Sec-Fetch-Site "none" marks loads the UI started (pages get same-origin, same-site or
 *   cross-site, even from sandboxed frames); without fetch metadata the UI names its load first.
 * - Redirects with fetch metadata were decided by the UI before they got here; one without is
 *   held when it leaves the origin it came from. */
static gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                                WebKitURIResponse* redirected_response, gpointer user_data) {
  (void)user_data;
  /* Most requests are the page's own subresources: only a candidate's address is parsed. */
  const char* uri = webkit_uri_request_get_uri(request);
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* destination = request_header(request, "Sec-Fetch-Dest");
  const char* from = "";
  gboolean hold = FALSE;
  if (redirected_response != NULL) {
    const char* source = webkit_uri_response_get_uri(redirected_response);
    if (destination == NULL && source != NULL && g_strcmp0(source, page_uri) == 0) {
      char* target = network_origin(uri);
      char* source_origin = network_origin(source);
      hold = target != NULL && g_strcmp0(source_origin, target) != 0;
      from = source;
      g_free(source_origin);
      g_free(target);
    }
  } else if (destination != NULL ? strcmp(destination, "document") == 0
                                 : g_strcmp0(uri, page_uri) == 0) {
    char* target = network_origin(uri);
    if (target != NULL) {
      const char* site = request_header(request, "Sec-Fetch-Site");
      const gboolean own = (site != NULL && strcmp(site, "none") == 0) ||
                           g_strcmp0(g_object_get_data(G_OBJECT(page), KEY_OWN_URI), uri) == 0;
      g_object_set_data(G_OBJECT(page), KEY_OWN_URI, NULL); /* good for one load only */
      hold = !own && g_strcmp0(g_object_get_data(G_OBJECT(page), KEY_TOP_ORIGIN), target) != 0;
      g_free(target);
    }
  }
  if (hold) {
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(MESSAGE_HELD, g_variant_new("(ss)", uri, from)), NULL, NULL,
        NULL);
    /* Cancelling (returning TRUE) would make the engine show an empty document in place of the
     * page; a load that fails leaves the page as it was. */
    webkit_uri_request_set_uri(request, HELD_URI);
  }
  return FALSE;
}

static gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message,
                                gpointer user_data) {
  (void)user_data;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (g_strcmp0(webkit_user_message_get_name(message), MESSAGE_OWN) != 0 || parameters == NULL ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    return FALSE;
  }
  const char* uri = NULL;
  g_variant_get(parameters, "(&s)", &uri);
  g_object_set_data_full(G_OBJECT(page), KEY_OWN_URI, g_strdup(uri), g_free);
  return TRUE;
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                     WebKitFrame* frame, gpointer user_data) {
  (void)user_data;
  /* A new document in the main frame: the origin page-initiated top-level loads may go to. */
  if (webkit_frame_is_main_frame(frame)) {
    g_object_set_data_full(G_OBJECT(page), KEY_TOP_ORIGIN,
                           network_origin(webkit_frame_get_uri(frame)), g_free);
  }
  const guint64 frame_id = webkit_frame_get_id(frame);
  const guint64 previous = current_generation(frame_id);
  if (previous == 0) {
    guint64* key = g_new(guint64, 1);
    *key = frame_id;
    g_object_weak_ref(G_OBJECT(frame), forget_frame, key);
  }
  const guint64 generation = previous + 1;
  set_generation(frame_id, generation);

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  Binding* binding = binding_new(page, frame, generation);
  JSCValue* function = jsc_value_new_function_variadic(
      context, "postMessage", G_CALLBACK(post_message), binding, binding_free, G_TYPE_NONE);
  JSCValue* ipc = jsc_value_new_object(context, NULL, NULL);
  jsc_value_object_define_property_data(ipc, "postMessage", JSC_VALUE_PROPERTY_ENUMERABLE,
                                        function);
  /* Neither writable nor configurable: no page script can replace or redefine it. */
  jsc_value_object_define_property_data(global, "ipc", JSC_VALUE_PROPERTY_ENUMERABLE, ipc);
  if (jsc_context_get_exception(context) != NULL) {
    /* Only our own binding is non-configurable, so the engine kept the window for this document
     * (a same-origin successor of the initial empty one) and its binding stays valid. */
    jsc_context_clear_exception(context);
    set_generation(frame_id, previous);
  } else {
    install_clipboard_guard(context, binding_new(page, frame, generation));
  }

  g_object_unref(ipc);
  g_object_unref(function);
  g_object_unref(global);
  g_object_unref(context);
}

static void on_page_uri(GObject* object, GParamSpec* pspec, gpointer user_data) {
  (void)pspec;
  (void)user_data;
  WebKitWebPage* page = WEBKIT_WEB_PAGE(object);
  const char* uri = webkit_web_page_get_uri(page);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(MESSAGE_URI, g_variant_new("(s)", uri != NULL ? uri : "")),
      NULL, NULL, NULL);
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page,
                            gpointer user_data) {
  (void)extension;
  (void)user_data;
  g_signal_connect(page, "notify::uri", G_CALLBACK(on_page_uri), NULL);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), NULL);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  extension_instance = extension;
  inspection_world = webkit_script_world_new();
  frame_generations = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, g_free);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), NULL);
}
