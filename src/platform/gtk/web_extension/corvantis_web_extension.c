/* Runs inside each web process. Gives every document a read-only window.ipc whose postMessage
 * hands the text to the UI process together with the URL of the frame that owns that window, as
 * the engine knows it: the page chooses the text, never the address. */
#include <webkit2/webkit-web-extension.h>

/* Page to UI: "ipc" (text, frame URL, is main frame) and "uri" (the page's URL, which changes
 * first when a top-level load starts). The UI process reads the same names. */
#define MESSAGE_IPC "corvantis.ipc"
#define MESSAGE_URI "corvantis.uri"

static WebKitWebExtension* extension_instance;

/* Windows come and go inside one frame. A postMessage bound to an earlier window of the frame
 * (kept by a script that navigated the frame to another document) must not speak for the
 * current one, so each binding remembers which window of its frame it was made for. */
static GHashTable* frame_generations; /* frame id -> guint64 generation of its current window */

typedef struct {
  guint64 page_id;
  guint64 frame_id;
  guint64 generation;
  WebKitFrame* frame; /* strong */
} Binding;

static void binding_free(gpointer data) {
  Binding* binding = data;
  g_object_unref(binding->frame);
  g_free(binding);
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
  if (binding->generation != current_generation(binding->frame_id)) {
    g_free(text);
    return;
  }
  WebKitWebPage* page = webkit_web_extension_get_page(extension_instance, binding->page_id);
  const char* uri = webkit_frame_get_uri(binding->frame);
  if (page == NULL || uri == NULL) {
    g_free(text);
    return;
  }
  GVariant* parameters =
      g_variant_new("(ssb)", text, uri, webkit_frame_is_main_frame(binding->frame));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(MESSAGE_IPC, parameters), NULL,
                                       NULL, NULL);
  g_free(text);
}

static void forget_frame(gpointer data, GObject* frame) {
  (void)frame;
  guint64 frame_id = *(guint64*)data;
  g_hash_table_remove(frame_generations, &frame_id);
  g_free(data);
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                     WebKitFrame* frame, gpointer user_data) {
  (void)user_data;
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
  Binding* binding = g_new0(Binding, 1);
  binding->page_id = webkit_web_page_get_id(page);
  binding->frame_id = frame_id;
  binding->generation = generation;
  binding->frame = g_object_ref(frame);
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
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  extension_instance = extension;
  frame_generations = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, g_free);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), NULL);
}
