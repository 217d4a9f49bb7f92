#include "bridge/page_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/system_icu.h"

namespace corvantis {
namespace {

constexpr std::string_view TRUSTED = "https://svc.example";

TEST(PageBridgeUrls, TrustedAndWebUrls) {
  const struct {
    const char* url;
    bool trusted;
    bool web;
  } cases[] = {
      {"https://svc.example", true, true},
      {"https://svc.example/app?x=1#f", true, true},
      {"HTTPS://SVC.EXAMPLE:443/", true, true},
      {"https://svc.example.:443/", false, true},
      {"https://svc.example:8443/", false, true},
      {"http://svc.example/", false, true},
      {"https://svc.example@evil.example/", false, true},
      {"https://evil.example/?https://svc.example", false, true},
      {"https://svc.example.evil.example/", false, true},
      {"https://svc.exampl\xc3\xa9/", false, true},
      {"https://[::1]/", false, true},
      {"wss://svc.example/", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,hi", false, false},
      {"blob:https://svc.example/uuid", true, false},
      {"about:blank", false, false},
      {"file:///etc/passwd", false, false},
      {"corvantis://svc.example/", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  int unmapped = 0;  // non-ASCII hosts this system cannot map
  for (const auto& c : cases) {
    if (!test_support::is_ascii(c.url) && !test_support::system_has_icu()) {
      ++unmapped;
      continue;
    }
    EXPECT_EQ(is_trusted_url(c.url, TRUSTED), c.trusted) << c.url;
    EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
  }
  if (unmapped > 0) {
    GTEST_SKIP() << unmapped << " cases with non-ASCII hosts need ICU, which this system lacks "
                 << "(Wine has no icu.dll)";
  }
}

// Runs `handle` on a fresh loop and returns the index of each event it posted.
template <typename Handle>
std::vector<std::size_t> posted_by(Handle handle) {
  EventLoop loop;
  handle(loop.proxy());
  std::vector<std::size_t> kinds;
  loop.drain([&](AppEvent&& event) {
    kinds.push_back(event.index());
    return true;
  });
  return kinds;
}

TEST(PageBridgeIpc, CommandsBySourceAndView) {
  using Kinds = std::vector<std::size_t>;
  const std::string opening = "about:blank";
  const std::string app = "https://svc.example/app";
  const std::string iframe = "https://ads.example/frame";
  const struct {
    bool overlay;
    std::string source;
    std::string text;
    Kinds expected;
  } cases[] = {
      {false, opening, "corvantis:retry-app-access", {1}},
      {false, "", "corvantis:retry-app-access", {1}},
      {false, opening, "corvantis:install-update", {}},
      {false, app, "corvantis:install-update", {7}},
      {false, app, "corvantis:quit-for-update", {8}},
      {false, app, "corvantis:open-overlay", {3}},
      {false, iframe, "corvantis:open-overlay", {}},
      {false, app, " corvantis:open-overlay", {}},
      {false, app, "CORVANTIS:OPEN-OVERLAY", {}},
      {false, app, "corvantis:open-overlay ", {}},
      {false, app, "corvantis:open-overlay?x", {}},
      {false, app, std::string("corvantis:open-overlay\0", 23), {}},
      {false, app, "corvantis:close-overlay", {}},
      {true, app, "corvantis:close-overlay", {4}},
      {true, app, "corvantis:drag-overlay", {5}},
      {true, app, "corvantis:open-overlay", {}},
      {true, app, "corvantis:retry-app-access", {}},
      {true, iframe, "corvantis:close-overlay", {}},
      {true, "not a url", "corvantis:drag-overlay", {}},
  };
  for (const auto& c : cases) {
    auto kinds = posted_by([&](const EventLoopProxy& proxy) {
      if (c.overlay) {
        handle_overlay_ipc(proxy, TRUSTED, SourceDocument{c.source, std::nullopt}, c.text);
      } else {
        handle_main_ipc(proxy, TRUSTED, SourceDocument{c.source, std::nullopt}, c.text);
      }
    });
    EXPECT_EQ(kinds, c.expected) << (c.overlay ? "overlay " : "main ") << c.source << " " << c.text;
  }
}

// Where the engine reports the sender's own origin, a trusted URL is not enough: a sandboxed
// frame of the service's own address has an opaque origin and speaks for nobody.
TEST(PageBridgeIpc, TheSendersOwnOriginMustBeTrustedWhereTheEngineGivesIt) {
  using Kinds = std::vector<std::size_t>;
  const std::string app = "https://svc.example/app";
  const struct {
    std::string url;
    std::optional<std::string> origin;
    bool trusted;
    bool main_frame = true;
  } cases[] = {
      {app, std::nullopt, true},          // an engine that reports no origin: the URL decides...
      {app, std::nullopt, false, false},  // ...for the top document only: a frame may be sandboxed
      {app, "https://svc.example", true},
      {app, "https://svc.example", true, false},  // a frame whose origin the engine tells
      {app, "null", false},  // <iframe sandbox>, or Content-Security-Policy: sandbox
      {app, "", false},      // the engine could not tell
      {app, "https://svc.example/", false},
      {app, "https://ads.example", false},
      {"https://ads.example/", "https://svc.example", false},
      {"about:blank", "https://svc.example", false},
  };
  for (const auto& c : cases) {
    const SourceDocument source{c.url, c.origin, c.main_frame};
    const std::string label =
        c.url + " " + c.origin.value_or("(no origin)") + (c.main_frame ? "" : " (a frame)");
    EXPECT_EQ(is_trusted_document(source, TRUSTED), c.trusted) << label;
    EXPECT_EQ(posted_by([&](const EventLoopProxy& proxy) {
                handle_main_ipc(proxy, TRUSTED, source, "corvantis:open-overlay");
                handle_main_ipc(proxy, TRUSTED, source, "corvantis:retry-app-access");
              }),
              (c.trusted           ? Kinds{3, 1}
               : is_web_url(c.url) ? Kinds{}
                                   : Kinds{1}))
        << label;
    EXPECT_EQ(posted_by([&](const EventLoopProxy& proxy) {
                handle_overlay_ipc(proxy, TRUSTED, source, "corvantis:close-overlay");
              }),
              (c.trusted ? Kinds{4} : Kinds{}))
        << label;
  }
}

// The retry: the service's documents say so; the opening page (no web origin: about:blank on
// both engines' own pages, data: for the stand-in) may ask, and the dispatcher decides by what is
// shown; a document of another site, or a sandboxed frame of the service's address, has no say.
TEST(PageBridgeIpc, ARetryIsTheServicesOrOfNoWebOrigin) {
  const struct {
    std::string url;
    std::optional<std::string> origin;
    std::optional<bool> from_service;  // nullopt: nothing posted
  } cases[] = {
      {"https://svc.example/app", "https://svc.example", true},
      {"about:blank", "null", false},
      {"about:blank", std::nullopt, false},
      {"data:text/html;charset=utf-8,opening", std::nullopt, false},
      {"https://ads.example/frame", "https://ads.example", std::nullopt},
      {"http://svc.example/app", "http://svc.example", std::nullopt},
      {"https://svc.example/app", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    EventLoop loop;
    handle_main_ipc(loop.proxy(), TRUSTED, {c.url, c.origin}, "corvantis:retry-app-access");
    std::optional<bool> from_service;
    loop.drain([&](AppEvent&& event) {
      from_service = std::get<RetryAppAccess>(event).from_service;
      return true;
    });
    EXPECT_EQ(from_service, c.from_service) << c.url << " " << c.origin.value_or("(none)");
  }
}

// The program is ending: the loop is closed and every post fails. Each command of both handlers
// is dropped then, without a throw (or an end of the process). While the loop runs the same calls
// post one event each, so the calls after the close do meet a failing post.
TEST(PageBridgeIpc, PostingToAnEndedLoopIsHarmless) {
  const SourceDocument service{"https://svc.example/", std::nullopt};
  const SourceDocument opening_page{"about:blank", "null"};
  const auto every_command = [&](const EventLoopProxy& proxy) {
    handle_main_ipc(proxy, TRUSTED, opening_page, "corvantis:retry-app-access");
    for (const char* text : {"corvantis:retry-app-access", "corvantis:install-update",
                             "corvantis:quit-for-update", "corvantis:open-overlay"}) {
      handle_main_ipc(proxy, TRUSTED, service, text);
    }
    for (const char* text : {"corvantis:close-overlay", "corvantis:drag-overlay"}) {
      handle_overlay_ipc(proxy, TRUSTED, service, text);
    }
  };
  EventLoop loop;
  const EventLoopProxy proxy = loop.proxy();
  every_command(proxy);
  std::vector<std::size_t> posted;
  loop.drain([&](AppEvent&& event) {
    posted.push_back(event.index());
    return true;
  });
  EXPECT_EQ(posted, (std::vector<std::size_t>{
                        AppEvent(RetryAppAccess{}).index(), AppEvent(RetryAppAccess{}).index(),
                        AppEvent(InstallUpdate{}).index(), AppEvent(QuitForUpdate{}).index(),
                        AppEvent(OpenOverlay{}).index(), AppEvent(CloseOverlay{}).index(),
                        AppEvent(DragOverlay{}).index()}));

  loop.close();
  ASSERT_FALSE(proxy.post(PageReady{}));  // what the handlers' posts meet from now on
  EXPECT_NO_THROW(every_command(proxy));
}

TEST(PageBridgeScripts, ValuesBecomeJsonLiterals) {
  EXPECT_EQ(to_json_text("a \"q\" \\ \n\t\x01 é", "\"x\""), "\"a \\\"q\\\" \\\\ \\n\\t\\u0001 é\"");
  EXPECT_EQ(to_json_text("bad \xff", "\"Erreur inconnue\""), "\"Erreur inconnue\"");

  const std::string error = access_error_script("Échec \"x\"\n");
  EXPECT_NE(error.find("status.textContent = \"Échec \\\"x\\\"\\n\";"), std::string::npos);
  EXPECT_NE(error.find("retry.style.display = \"block\""), std::string::npos);
  EXPECT_NE(access_error_script("\xc3").find("\"Erreur inconnue\""), std::string::npos);
  EXPECT_NE(update_available_script("\xff").find("version: \"nouvelle\""), std::string::npos);
  EXPECT_NE(retrying_status_script().find("\"Nouvelle vérification sécurisée…\""),
            std::string::npos);

  EXPECT_NE(update_progress_script(0, std::nullopt).find("downloaded: 0, total: null"),
            std::string::npos);
  EXPECT_NE(update_progress_script(18446744073709551615ull, 42)
                .find("downloaded: 18446744073709551615, total: 42"),
            std::string::npos);
  EXPECT_NE(overlay_failure_script("boom").find(
                "window.alert(`L’overlay n’a pas pu être ouvert : ${detail}`)"),
            std::string::npos);
  for (const std::string& script :
       {error, retrying_status_script(), update_available_script("2.0.0"),
        update_progress_script(1, 2), update_error_script("x"), overlay_failure_script("y")}) {
    EXPECT_TRUE(script.starts_with("(() => {") && script.ends_with("})();")) << script;
  }
}

// The line beside the opening page's status: what the user can do, only where the kind of
// failure makes it true, and when the client tries again by itself.
TEST(OpeningHint, SaysWhatToDoAndWhenTheNextTryComes) {
  using std::chrono::seconds;
  const struct {
    AccessTrouble trouble;
    std::optional<seconds> wait;
    const char* hint;
    bool when_network_changes = false;
  } cases[] = {
      {AccessTrouble::none, std::nullopt, ""},
      {AccessTrouble::refused, std::nullopt,
       "Le service Corvantis a refusé l’accès de cette installation."},
      {AccessTrouble::offline, seconds(5),
       "Vérifiez la connexion à Internet. Nouvelle tentative automatique dans 5 s, ou dès que le "
       "réseau revient."},
      {AccessTrouble::unanswered, seconds(300),
       "Le service Corvantis ne répond pas pour le moment. Nouvelle tentative automatique dans "
       "5 min, ou dès que le réseau revient."},
      {AccessTrouble::unanswered, seconds(80),
       "Le service Corvantis ne répond pas pour le moment. Nouvelle tentative automatique dans "
       "80 s, ou dès que le réseau revient."},
      {AccessTrouble::unanswered, seconds(160),
       "Le service Corvantis ne répond pas pour le moment. Nouvelle tentative automatique dans "
       "3 min, ou dès que le réseau revient."},
      {AccessTrouble::unreachable, seconds(5),
       "Le service Corvantis est injoignable depuis ce réseau pour le moment. Nouvelle tentative "
       "automatique dans 5 s, ou dès que le réseau revient."},
      // The network's own refusals: for its administrator, tried again on another network.
      {AccessTrouble::proxy_identification, std::nullopt,
       "Le proxy de ce réseau demande une identification que Corvantis n’a pas : adressez-vous "
       "à votre administrateur. Nouvelle tentative automatique dès que le réseau change.",
       true},
      {AccessTrouble::proxy_refused, std::nullopt,
       "Le proxy de ce réseau refuse la connexion au service Corvantis : adressez-vous à votre "
       "administrateur. Nouvelle tentative automatique dès que le réseau change.",
       true},
      {AccessTrouble::certificate, std::nullopt,
       "Ce réseau intercepte les connexions chiffrées, et l’identité du service Corvantis n’a "
       "pas pu être vérifiée : adressez-vous à votre administrateur."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opening_hint(c.trouble, c.wait, c.when_network_changes), c.hint);
  }
}

}  // namespace
}  // namespace corvantis
