// The Windows backend's own decisions and system services, run under Wine (no display needed).
#include <gtest/gtest.h>

// The key storage interface names NTE_* constants that windows.h defines as macros.
#include "app_identity/key_storage.h"

namespace {
constexpr corvantis::KeyStatus INVALID_PARAMETER = corvantis::key_status::NTE_INVALID_PARAMETER;
}

#include <windows.h>
#include <knownfolders.h>
#include <ncrypt.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/main_webview.h"
#include "net/icu_win.h"
#include "net/wide_text_win.h"
#include "platform/platform_shell.h"
#include "platform/win/system_functions.h"
#include "platform/win/webview2_settings.h"
#include "platform/win/win_errors.h"
#include "platform/win/win_geometry.h"

namespace corvantis::win {
namespace {

TEST(WebView2Settings, EngineArgumentsAndSettingsAreTheShellsOwn) {
  EXPECT_EQ(engine_arguments(),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
            "--autoplay-policy=no-user-gesture-required");
  const std::vector<EngineSetting> expected = {
      {EngineSwitch::dev_tools, false},
      {EngineSwitch::zoom_control, false},
      {EngineSwitch::status_bar, false},
      {EngineSwitch::default_context_menus, true},
      {EngineSwitch::browser_accelerator_keys, false},
  };
  EXPECT_EQ(engine_settings(), expected);
  EXPECT_EQ(loader_path(L"C:\\Programs\\Corvantis\\corvantis.exe"),
            std::filesystem::path(L"C:\\Programs\\Corvantis\\WebView2Loader.dll"));
}

TEST(WebView2Settings, BridgeScriptDefinesIpcOverTheEngineChannel) {
  const std::string_view script = ipc_bridge_script();
  EXPECT_NE(script.find("window.chrome.webview"), std::string_view::npos);
  EXPECT_NE(script.find("defineProperty(window, 'ipc'"), std::string_view::npos);
  EXPECT_NE(script.find("channel.postMessage(String(message))"), std::string_view::npos);
}

TEST(WebView2Settings, TransparentBackgroundIsOpaqueBlackOnlyOnWindows7) {
  struct Case {
    unsigned major, minor;
    BackgroundColour colour;
  };
  for (const Case& c : {Case{6, 1, {255, 0, 0, 0}}, Case{6, 2, {0, 0, 0, 0}},
                        Case{6, 3, {0, 0, 0, 0}}, Case{10, 0, {0, 0, 0, 0}}}) {
    EXPECT_EQ(transparent_background(c.major, c.minor), c.colour) << c.major << "." << c.minor;
  }
  // As the engine reads it from the environment: eight hex digits, alpha first.
  EXPECT_EQ(background_variable_value({0, 0, 0, 0}), L"00000000");
  EXPECT_EQ(background_variable_value({255, 0, 0, 0}), L"FF000000");
  EXPECT_EQ(background_variable_value({0xFF, 0x1B, 0xA0, 0x05}), L"FF1BA005");
}

TEST(WebView2Settings, OnlyClipboardReadIsGrantedAndOnlyWhereTheHandlerSays) {
  constexpr int CLIPBOARD_READ = 6;
  constexpr int ALLOW = 1;
  std::vector<SourceDocument> asked;
  WebViewHandlers handlers;
  handlers.clipboard_read = [&asked](const SourceDocument& requester) {
    asked.push_back(requester);
    return requester.url == "https://app.example";
  };
  EXPECT_EQ(permission_answer(CLIPBOARD_READ, "https://app.example", handlers), ALLOW);
  // Any other requester keeps the engine's default answer.
  EXPECT_EQ(permission_answer(CLIPBOARD_READ, "https://ads.example", handlers), std::nullopt);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].url, "https://ads.example");
  EXPECT_EQ(asked[1].origin, std::nullopt);  // WebView2 names the requester by its origin alone
  EXPECT_EQ(permission_answer(CLIPBOARD_READ, "https://app.example", WebViewHandlers{}),
            std::nullopt);  // the overlay
  for (const int other : {0, 1, 2, 3, 4, 5, 7, 8}) {
    EXPECT_EQ(permission_answer(other, "https://app.example", handlers), std::nullopt) << other;
  }
  EXPECT_EQ(asked.size(), 2u);  // other kinds never reach the handler
}

TEST(WebView2Settings, DownloadsAreNamedAsTheEngineProposesAndEndOnceSavedOrInterrupted) {
  EXPECT_EQ(proposed_download_name("C:\\Users\\Zo\xC3\xA9\\Downloads\\report (1).pdf"),
            "report (1).pdf");
  EXPECT_EQ(proposed_download_name("/home/u/Downloads/notes.txt"), "notes.txt");
  EXPECT_EQ(proposed_download_name("notes.txt"), "notes.txt");
  EXPECT_EQ(proposed_download_name(""), "");
  EXPECT_EQ(download_outcome(0), std::nullopt);  // in progress
  EXPECT_EQ(download_outcome(1), false);         // interrupted
  EXPECT_EQ(download_outcome(2), true);          // completed
}

TEST(WebView2Navigation, OnlyTheShellsOwnTextDocumentPassesWithoutTheHandler) {
  std::vector<std::string> asked;
  WebViewHandlers handlers;
  handlers.navigation = [&asked](std::string_view url) {
    asked.emplace_back(url);
    return url.starts_with("https://app.example/");
  };
  // Whatever address the engine reports for the text document, it is the one the shell started.
  for (const std::string uri : {"about:blank", "data:text/html;charset=utf-8;base64,PGh0bWw+",
                                "https://elsewhere.example/", ""}) {
    NavigationGate gate;
    gate.expect_initial_html();
    EXPECT_TRUE(gate.decide(uri, false, handlers)) << uri;
    EXPECT_TRUE(asked.empty()) << uri;
    // Only that one: the same address again is the page's doing, and asks the handler.
    EXPECT_FALSE(gate.decide(uri, false, handlers)) << uri;
    EXPECT_EQ(asked, std::vector<std::string>{uri});
    asked.clear();
  }
  // A navigation the user started is not the shell's, even while its document is pending.
  NavigationGate clicked;
  clicked.expect_initial_html();
  EXPECT_FALSE(clicked.decide("about:blank", true, handlers));
  // The shell's own navigation by address supersedes a text document not yet started.
  NavigationGate superseded;
  superseded.expect_initial_html();
  superseded.expect_navigation();
  EXPECT_FALSE(superseded.decide("about:blank", false, handlers));
  EXPECT_TRUE(superseded.decide("https://app.example/exchange?c=1", false, handlers));
  EXPECT_FALSE(superseded.decide("https://elsewhere.example/", false, handlers));
  EXPECT_EQ(asked, (std::vector<std::string>{"about:blank", "about:blank",
                                             "https://app.example/exchange?c=1",
                                             "https://elsewhere.example/"}));
  // Nothing pending: every navigation is asked about; with no handler, everything goes.
  EXPECT_FALSE(NavigationGate().decide("about:blank", false, handlers));
  EXPECT_TRUE(NavigationGate().decide("https://elsewhere.example/", false, WebViewHandlers{}));
}

TEST(WebView2Navigation, OnlySuccessfulNavigationsAreLoadedPages) {
  EXPECT_EQ(completed_load(true), PageLoadEvent::finished);
  EXPECT_EQ(completed_load(false), std::nullopt);
}

// A failed navigation's web error status as the kind the opening page's line and its retries
// follow; a navigation stopped on purpose, or a failure the network will not heal, is none.
TEST(WebView2Navigation, FailedNavigationsSayWhatKept) {
  const struct {
    int status;
    std::optional<HttpErrorKind> kind;
  } cases[] = {
      {13, HttpErrorKind::name_not_resolved},
      {12, HttpErrorKind::no_connection},
      {6, HttpErrorKind::no_connection},
      {10, HttpErrorKind::no_answer},
      {11, HttpErrorKind::no_answer},
      {7, HttpErrorKind::no_answer},
      {5, HttpErrorKind::untrusted_certificate},
      {18, HttpErrorKind::proxy_authentication},
      {14, std::nullopt},
      {0, std::nullopt},
      {17, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto failure = navigation_failure(c.status);
    EXPECT_EQ(failure ? std::optional(failure->kind) : std::nullopt, c.kind) << c.status;
  }
}

TEST(WebView2Navigation, ScriptsBeforeTheFirstDocumentWaitForIt) {
  EarlyScripts scripts;
  EXPECT_FALSE(scripts.admit("a()"));
  EXPECT_FALSE(scripts.admit("b()"));
  EXPECT_EQ(scripts.release(), (std::vector<std::string>{"a()", "b()"}));
  EXPECT_TRUE(scripts.admit("c()"));
  EXPECT_TRUE(scripts.release().empty());
}

TEST(WinGeometry, LogicalUnitsFollowTheMonitorsDpi) {
  struct Case {
    double logical;
    unsigned dpi;
    std::int32_t physical;
  };
  for (const Case& c : {Case{1440, 96, 1440}, Case{1440, 144, 2160}, Case{900, 120, 1125},
                        Case{346, 144, 519}, Case{6, 96, 6}, Case{6, 144, 9}}) {
    EXPECT_EQ(to_physical(c.logical, c.dpi), c.physical) << c.logical << " @ " << c.dpi;
  }
}

// A maximized frameless window keeps its content on screen by the frame the system gives it at
// the window's own DPI, which grows with that DPI rather than staying the system's.
TEST(WinGeometry, MaximizedOverhangFollowsTheWindowsDpi) {
  SIZE previous = maximized_overhang(96);
  const SIZE at_96 = previous;
  ASSERT_GT(at_96.cx, 0);
  ASSERT_GT(at_96.cy, 0);
  for (const unsigned dpi : {120u, 144u, 192u}) {
    const SIZE overhang = maximized_overhang(dpi);
    EXPECT_GE(overhang.cx, previous.cx) << dpi;
    EXPECT_GE(overhang.cy, previous.cy) << dpi;
    previous = overhang;
  }
  EXPECT_GT(previous.cx, at_96.cx) << "twice the DPI, the same frame";
  EXPECT_GT(previous.cy, at_96.cy) << "twice the DPI, the same frame";
}

TEST(WinGeometry, FramelessWindowsResizeFromTheirEdges) {
  const Box window{100, 50, 446, 1050};
  struct Case {
    std::int32_t x, y;
    int hit;
  };
  for (const Case& c :
       {Case{100, 50, HTTOPLEFT}, Case{445, 50, HTTOPRIGHT}, Case{100, 1049, HTBOTTOMLEFT},
        Case{445, 1049, HTBOTTOMRIGHT}, Case{102, 500, HTLEFT}, Case{441, 500, HTRIGHT},
        Case{300, 53, HTTOP}, Case{300, 1046, HTBOTTOM}, Case{106, 500, HTCLIENT},
        Case{300, 500, HTCLIENT}, Case{99, 500, HTNOWHERE}, Case{446, 500, HTNOWHERE}}) {
    EXPECT_EQ(frameless_hit_test(window, c.x, c.y, 6), c.hit) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace corvantis::win

// This program stands in for a system ICU library: GetProcAddress finds these in it.
extern "C" __declspec(dllexport) corvantis::icu::UIDNA* uidna_openUTS46(std::uint32_t, int*) {
  return nullptr;
}
extern "C" __declspec(dllexport) std::int32_t
    uidna_nameToASCII_UTF8(const corvantis::icu::UIDNA*, const char*, std::int32_t, char*,
                           std::int32_t, corvantis::icu::UIDNAInfo*, int*) {
  return 0;
}
extern "C" __declspec(dllexport) std::int32_t
    u_strToLower(char16_t*, std::int32_t, const char16_t*, std::int32_t, const char*, int*) {
  return 0;
}

namespace corvantis::win {
namespace {

// Windows 10 before 1903 has ICU's common library alone, after it the combined one as well; a
// library that lacks one of the functions does not serve.
TEST(SystemIcu, TheCombinedLibraryFirstThenTheCommonOne) {
  const HMODULE full = GetModuleHandleW(nullptr);
  const HMODULE lacking = GetModuleHandleW(L"kernel32.dll");
  struct Case {
    HMODULE combined, common;
    std::vector<std::wstring> asked;
    bool found;
  };
  for (const Case& c :
       {Case{full, full, {L"icu.dll"}, true}, Case{nullptr, full, {L"icu.dll", L"icuuc.dll"}, true},
        Case{lacking, full, {L"icu.dll", L"icuuc.dll"}, true},
        Case{nullptr, nullptr, {L"icu.dll", L"icuuc.dll"}, false},
        Case{nullptr, lacking, {L"icu.dll", L"icuuc.dll"}, false}}) {
    std::vector<std::wstring> asked;
    const auto loaded = icu::load_icu([&](const wchar_t* library) -> void* {
      asked.emplace_back(library);
      if (asked.back() == L"icu.dll") return c.combined;
      if (asked.back() == L"icuuc.dll") return c.common;
      return nullptr;
    });
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(loaded.has_value(), c.found);
    if (!loaded) continue;
    EXPECT_EQ(loaded->uidna_openUTS46, &uidna_openUTS46);
    EXPECT_EQ(loaded->uidna_nameToASCII_UTF8, &uidna_nameToASCII_UTF8);
    EXPECT_EQ(loaded->u_strToLower, &u_strToLower);
  }
  // Wine has neither library: the client then goes without, as such a Windows would.
  EXPECT_EQ(icu::system_icu(), nullptr);
}

TEST(WinText, Utf8AndUtf16RoundTripAndBadTextIsRefused) {
  const std::string text = "Corvantis \xC3\xA9t\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80";
  const auto wide = widen(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, L"Corvantis \u00E9t\u00E9 \u2019 \U0001F600");
  EXPECT_EQ(narrow(*wide), text);
  EXPECT_EQ(widen(""), std::wstring());
  EXPECT_FALSE(widen("\xC3"));
  EXPECT_FALSE(widen(std::string_view("a\0b", 3)));
  EXPECT_EQ(status_hex(0x1234), "0x00001234");
  EXPECT_EQ(status_hex(0x80090029), "0x80090029");
  EXPECT_TRUE(error_text("CreateWindowExW", 1400).ends_with("(0x00000578)"));
  EXPECT_TRUE(error_text("CreateWindowExW", 1400).starts_with("CreateWindowExW"));
}

class WindowsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              (L"corvantis-win-test-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    SetEnvironmentVariableW(L"CORVANTIS_TEST_VALUE", nullptr);
  }
  std::filesystem::path folder_;
  std::unique_ptr<System> system_ = make_system();
};

TEST_F(WindowsSystemTest, EnvironmentTellsAbsentFromEmptyAndReadsUnicode) {
  SetEnvironmentVariableW(L"CORVANTIS_TEST_VALUE", nullptr);
  EXPECT_EQ(system_->environment("CORVANTIS_TEST_VALUE"), std::nullopt);
  SetEnvironmentVariableW(L"CORVANTIS_TEST_VALUE", L"");
  EXPECT_EQ(system_->environment("CORVANTIS_TEST_VALUE"), std::string());
  SetEnvironmentVariableW(L"CORVANTIS_TEST_VALUE", L"C:\\Users\\Zo\u00E9\\AppData\\Local");
  EXPECT_EQ(system_->environment("CORVANTIS_TEST_VALUE"), "C:\\Users\\Zo\xC3\xA9\\AppData\\Local");
  const std::wstring long_value(1000, L'x');
  SetEnvironmentVariableW(L"CORVANTIS_TEST_VALUE", long_value.c_str());
  EXPECT_EQ(system_->environment("CORVANTIS_TEST_VALUE"), std::string(1000, 'x'));
}

TEST_F(WindowsSystemTest, DataFolderIsTheTemporaryFolderAndIsMadeWithItsParents) {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  EXPECT_EQ(system_->temp_dir(), std::filesystem::path(std::wstring(buffer, length)));
  EXPECT_EQ(system_->default_data_dir(), system_->temp_dir());

  const std::filesystem::path deep = folder_ / L"Zo\u00E9" / L"Corvantis" / L"WebView2";
  ASSERT_TRUE(system_->create_directories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(system_->create_directories(deep));  // an existing folder is fine
  std::ofstream(folder_ / L"file") << "x";
  const auto blocked = system_->create_directories(folder_ / L"file" / L"sub");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("file"), std::string::npos) << blocked.error();
}

TEST_F(WindowsSystemTest, ProfileFolderKeepsANonAsciiLocalAppData) {
  SetEnvironmentVariableW(L"LOCALAPPDATA", (folder_ / L"Zo\u00E9").c_str());
  EXPECT_EQ(webview_data_dir(*system_), folder_ / L"Zo\u00E9" / L"Corvantis" / L"WebView2");
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"");
  EXPECT_EQ(webview_data_dir(*system_), std::filesystem::path(L"Corvantis") / L"WebView2");
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_EQ(webview_data_dir(*system_), system_->temp_dir() / L"Corvantis" / L"WebView2");
}

TEST_F(WindowsSystemTest, DownloadsGoToTheKnownFolderEachInANewFile) {
  PWSTR known = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known)));
  EXPECT_EQ(system_->downloads_dir(), std::filesystem::path(known));
  CoTaskMemFree(known);
  EXPECT_TRUE(system_->downloads_dir().is_absolute());

  const std::filesystem::path file = folder_ / L"T\u00E9l\u00E9chargements" / L"report.pdf";
  EXPECT_EQ(system_->create_new_file(file), true);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  std::ofstream(file, std::ios::binary) << "saved";
  EXPECT_EQ(system_->create_new_file(file), false);  // never opened again
  std::filesystem::create_directory(folder_ / L"folder");
  EXPECT_EQ(system_->create_new_file(folder_ / L"folder"), false);
  std::ofstream(folder_ / L"blocked") << "x";
  EXPECT_FALSE(system_->create_new_file(folder_ / L"blocked" / L"x"));

  system_->remove_if_empty(file);  // has content: kept
  system_->remove_if_empty(folder_ / L"folder");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / L"folder"));
  const std::filesystem::path empty = folder_ / L"empty.bin";
  EXPECT_EQ(system_->create_new_file(empty), true);
  system_->remove_if_empty(empty);
  EXPECT_FALSE(std::filesystem::exists(empty));
}

// The storage hands every call to CNG and its status back untouched. Wine's CNG opens providers
// but keeps no persisted keys, so only what does not create a key is tried here; it also makes no
// ECDSA key at all and ignores the flags of NCryptOpenKey, so the silent flag the storage passes
// cannot be seen here, only that a call made with it answers as the storage's does.
TEST(CngKeyStorage, StatusesComeStraightFromNcrypt) {
  KeyStorage& storage = platform_key_storage();
  ProviderHandle provider = 0;
  ASSERT_EQ(storage.open_storage_provider(&provider, "Microsoft Software Key Storage Provider"),
            0u);
  ASSERT_NE(provider, 0u);

  NCRYPT_KEY_HANDLE direct_key = 0;
  const auto direct = static_cast<KeyStatus>(
      NCryptOpenKey(provider, &direct_key, L"Corvantis.Test.Absent \u00E9", 0, NCRYPT_SILENT_FLAG));
  if (direct_key != 0) NCryptFreeObject(direct_key);
  KeyHandle key = 0;
  const KeyStatus through = storage.open_key(provider, &key, "Corvantis.Test.Absent \xC3\xA9");
  EXPECT_EQ(through, direct);
  EXPECT_NE(through, 0u);
  if (key != 0) storage.free_object(key);

  // Text that is not UTF-8 never reaches CNG.
  EXPECT_EQ(storage.open_key(provider, &key, "\xFF"), INVALID_PARAMETER);
  EXPECT_EQ(storage.open_storage_provider(&provider, std::string_view("a\0b", 3)),
            INVALID_PARAMETER);
  EXPECT_EQ(storage.free_object(provider), 0u);
}

}  // namespace
}  // namespace corvantis::win
