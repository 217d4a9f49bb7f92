#include "bridge/page_bridge.h"

#include "net/json.h"
#include "net/url.h"
#include "net/utf8.h"

namespace corvantis {

bool is_trusted_url(std::string_view url, std::string_view trusted_origin) {
  auto parsed = parse_url(url);
  return parsed && parsed->origin() == trusted_origin;
}

bool is_web_url(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

bool is_trusted_document(const SourceDocument& document, std::string_view trusted_origin) {
  if (!is_trusted_url(document.url, trusted_origin)) return false;
  if (document.origin) return *document.origin == trusted_origin;
  // Known by its URL alone, a frame could be a sandboxed one at the service's address, which
  // is not the service; the top-level document is the one the navigation policy let in.
  return document.main_frame;
}

void handle_main_ipc(const EventLoopProxy& proxy, std::string_view trusted_origin,
                     const SourceDocument& source, std::string_view text) {
  if (text == CMD_RETRY_APP_ACCESS) {
    // The opening page, which carries the retry button, is no document of the service nor of the
    // web; documents of other sites (a frame inside a service page) have no say.
    if (is_trusted_document(source, trusted_origin)) {
      (void)proxy.post(RetryAppAccess{.from_service = true});
    } else if (!is_web_url(source.url)) {
      (void)proxy.post(RetryAppAccess{.from_service = false});
    }
    return;
  }
  if (!is_trusted_document(source, trusted_origin)) return;
  if (text == CMD_INSTALL_UPDATE) {
    (void)proxy.post(InstallUpdate{});
  } else if (text == CMD_QUIT_FOR_UPDATE) {
    (void)proxy.post(QuitForUpdate{});
  } else if (text == CMD_OPEN_OVERLAY) {
    (void)proxy.post(OpenOverlay{});
  }
}

void handle_overlay_ipc(const EventLoopProxy& proxy, std::string_view trusted_origin,
                        const SourceDocument& source, std::string_view text) {
  if (!is_trusted_document(source, trusted_origin)) return;
  if (text == CMD_CLOSE_OVERLAY) {
    (void)proxy.post(CloseOverlay{});
  } else if (text == CMD_DRAG_OVERLAY) {
    (void)proxy.post(DragOverlay{});
  }
}

std::string to_json_text(std::string_view value, std::string_view fallback) {
  // Only text that is not UTF-8 cannot become a JSON string.
  if (!is_valid_utf8(value)) return std::string(fallback);
  return json_string_literal(value);
}

namespace {

constexpr std::string_view MESSAGE_FALLBACK = "\"Erreur inconnue\"";
constexpr std::string_view VERSION_FALLBACK = "\"nouvelle\"";

constexpr std::string_view STATUS_LOOKUPS =
    "const status = document.getElementById(\"status\");"
    "const retry = document.getElementById(\"retry\");";

constexpr std::string_view PUBLISH =
    "window.__CORVANTIS_UPDATE__ = state;"
    "window.dispatchEvent(new CustomEvent(\"corvantis:update-state\", { detail: state }));";

std::string wrap(std::string_view body) {
  std::string script = "(() => {";
  script += body;
  script += "})();";
  return script;
}

std::string number_text(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : "null";
}

}  // namespace

std::string access_error_script(std::string_view message) {
  std::string body(STATUS_LOOKUPS);
  body += "if (status) { status.textContent = " + to_json_text(message, MESSAGE_FALLBACK) + "; }";
  body += "if (retry) { retry.style.display = \"block\"; }";
  return wrap(body);
}

std::string retrying_status_script() {
  std::string body(STATUS_LOOKUPS);
  body += "if (status) { status.textContent = " + json_string_literal(RETRYING_STATUS) + "; }";
  body += "if (retry) { retry.style.display = \"none\"; }";
  return wrap(body);
}

std::string opening_hint_script(std::string_view hint) {
  std::string body = "const hint = document.getElementById(\"hint\");";
  body += "if (hint) { hint.textContent = " + to_json_text(hint, "\"\"") +
          "; hint.hidden = hint.textContent === \"\"; }";
  return wrap(body);
}

std::string opening_hint(AccessTrouble trouble, std::optional<std::chrono::seconds> wait,
                         bool when_network_changes) {
  std::string hint;
  switch (trouble) {
    case AccessTrouble::none: break;
    case AccessTrouble::offline: hint = "Vérifiez la connexion à Internet."; break;
    case AccessTrouble::unreachable:
      hint = "Le service Corvantis est injoignable depuis ce réseau pour le moment.";
      break;
    case AccessTrouble::unanswered:
      hint = "Le service Corvantis ne répond pas pour le moment.";
      break;
    case AccessTrouble::refused:
      hint = "Le service Corvantis a refusé l’accès de cette installation.";
      break;
    case AccessTrouble::proxy_refused:
      hint =
          "Le proxy de ce réseau refuse la connexion au service Corvantis : adressez-vous à "
          "votre administrateur.";
      break;
    case AccessTrouble::proxy_identification:
      hint =
          "Le proxy de ce réseau demande une identification que Corvantis n’a pas : "
          "adressez-vous à votre administrateur.";
      break;
    case AccessTrouble::certificate:
      hint =
          "Ce réseau intercepte les connexions chiffrées, et l’identité du service Corvantis "
          "n’a pas pu être vérifiée : adressez-vous à votre administrateur.";
      break;
  }
  if (wait) {
    const auto count = wait->count();
    const std::string when =
        count < 120 ? std::to_string(count) + " s" : std::to_string((count + 30) / 60) + " min";
    if (!hint.empty()) hint += ' ';
    hint += "Nouvelle tentative automatique dans " + when + ", ou dès que le réseau revient.";
  } else if (when_network_changes) {
    if (!hint.empty()) hint += ' ';
    hint += "Nouvelle tentative automatique dès que le réseau change.";
  }
  return hint;
}

std::string update_available_script(std::string_view version) {
  std::string body = "const state = { version: " + to_json_text(version, VERSION_FALLBACK) +
                     ", status: \"available\", downloaded: 0, total: null, message: null };";
  body += PUBLISH;
  return wrap(body);
}

std::string update_progress_script(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  std::string body =
      "const state = { ...(window.__CORVANTIS_UPDATE__ || {}), status: \"downloading\", "
      "downloaded: " +
      std::to_string(downloaded) + ", total: " + number_text(total) + ", message: null };";
  body += PUBLISH;
  return wrap(body);
}

std::string update_error_script(std::string_view message) {
  std::string body =
      "const state = { ...(window.__CORVANTIS_UPDATE__ || {}), status: \"error\", message: " +
      to_json_text(message, MESSAGE_FALLBACK) + " };";
  body += PUBLISH;
  return wrap(body);
}

std::string overlay_failure_script(std::string_view detail) {
  std::string body = "const detail = " + to_json_text(detail, MESSAGE_FALLBACK) + ";";
  body += "window.alert(`L’overlay n’a pas pu être ouvert : ${detail}`);";
  return wrap(body);
}

std::string_view opening_page_html() {
  static constexpr std::string_view PAGE = R"html(<!doctype html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Corvantis</title>
<style>
:root{font-family:Inter,system-ui,sans-serif;color-scheme:light dark}
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#fff;color:#09090b}
main{text-align:center;padding:24px}
.mark{width:48px;height:48px;display:grid;place-items:center;margin:0 auto 22px;border-radius:12px;background:#09090b;color:#fff;font-size:24px}
h1{margin:0;font-size:28px;letter-spacing:-.03em}
p{color:#71717a;line-height:1.6}
#status{overflow-wrap:anywhere}
#hint{margin-top:-8px;font-size:14px}
button{display:none;margin:22px auto 0;border:0;border-radius:8px;background:#09090b;color:#fff;padding:12px 18px;font:inherit;font-weight:600}
@media(prefers-color-scheme:dark){body{background:#09090b;color:#fafafa}.mark{background:#fafafa;color:#09090b}p{color:#a1a1aa}button{background:#fafafa;color:#09090b}}
</style>
</head>
<body>
<main>
<div class="mark" aria-hidden="true">⌁</div>
<h1>Ouverture de Corvantis</h1>
<p id="status" role="status" aria-live="polite">Vérification sécurisée de cette installation…</p>
<p id="hint" hidden></p>
<button id="retry" onclick="window.ipc.postMessage('corvantis:retry-app-access')">Réessayer</button>
</main>
<script>
// The button shows after a failure: it takes the focus then, so that Enter or Space retries.
new MutationObserver(() => {
  const retry = document.getElementById("retry");
  if (retry && retry.style.display === "block" && document.activeElement !== retry) retry.focus();
}).observe(document.getElementById("retry"), { attributes: true, attributeFilter: ["style"] });
</script>
</body>
</html>
)html";
  return PAGE;
}

std::string_view desktop_init_script() {
  // Developer tools, view source, print and save: the shortcuts a browser would honour.
  static constexpr std::string_view SCRIPT = R"js((() => {
window.__CORVANTIS_DESKTOP__ = true;
document.addEventListener("contextmenu", (event) => { event.preventDefault(); }, true);
document.addEventListener("keydown", (event) => {
  // A layout without Latin letters names the key by its own letter: the physical key then tells
  // which shortcut it is.
  const typed = (event.key || "").toLowerCase();
  const physical = /^Key[A-Z]$/.test(event.code || "") ? event.code.slice(3).toLowerCase() : "";
  const key = /^[a-z]$/.test(typed) || physical === "" ? typed : physical;
  // Ctrl+Alt is AltGr on Windows, and AltGr types letters on many layouts (Polish "ś", "€"): a
  // key pressed with either types a character and is never a shortcut.
  const altGraph = event.altKey ||
    (typeof event.getModifierState === "function" && event.getModifierState("AltGraph"));
  const command = (event.ctrlKey || event.metaKey) && !altGraph;
  const blocked =
    key === "f12" ||
    (command && event.shiftKey && (key === "i" || key === "j" || key === "c")) ||
    (event.metaKey && event.altKey && (key === "i" || key === "j" || key === "c" || key === "u")) ||
    (command && (key === "u" || key === "p" || key === "s"));
  if (blocked) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
}, true);
})();
)js";
  return SCRIPT;
}

std::string_view overlay_init_script() {
  static constexpr std::string_view SCRIPT = R"js((() => {
window.__CORVANTIS_DESKTOP__ = true;
window.__CORVANTIS_OVERLAY__ = true;
document.addEventListener("contextmenu", (event) => { event.preventDefault(); }, true);
// The root element may not exist yet when a document starts; DOMContentLoaded applies it again.
const clear = () => {
  const root = document.documentElement;
  if (!root) return;
  root.classList.add("client-overlay-document");
  root.style.setProperty("background", "transparent", "important");
};
clear();
document.addEventListener("DOMContentLoaded", () => {
  clear();
  document.body?.style.setProperty("background", "transparent", "important");
});
})();
)js";
  return SCRIPT;
}

void show_access_error(WebView& view, std::string_view message) {
  view.evaluate_script(access_error_script(message));
}

void show_retrying_status(WebView& view) { view.evaluate_script(retrying_status_script()); }

void show_opening_hint(WebView& view, std::string_view hint) {
  view.evaluate_script(opening_hint_script(hint));
}

void push_update_available(WebView& view, std::string_view version) {
  view.evaluate_script(update_available_script(version));
}

void push_update_progress(WebView& view, std::uint64_t downloaded,
                          std::optional<std::uint64_t> total) {
  view.evaluate_script(update_progress_script(downloaded, total));
}

void push_update_error(WebView& view, std::string_view message) {
  view.evaluate_script(update_error_script(message));
}

void alert_overlay_failure(WebView& view, std::string_view detail) {
  view.evaluate_script(overlay_failure_script(detail));
}

}  // namespace corvantis
