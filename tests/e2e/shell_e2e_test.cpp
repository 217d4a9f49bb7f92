// The real `corvantis` binary against the local service, under Xvfb: what a user sees and what the
// service records. Windows are found, read, closed and clicked through Xlib and XTest, as a window
// manager and a pointer would; the service's record shows what the pages saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_identity/access.h"
#include "bridge/dispatcher.h"
#include "e2e/x_screen.h"
#include "net/https_client.h"
#include "support/devservice_process.h"
#include "support/eventually.h"
#include "updater/install.h"
#include "updater/release_check.h"

extern char** environ;

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test_support::DevService;
using test_support::Rgb;
using test_support::Screen;
using test_support::ScreenRect;
using test_support::XWindow;

constexpr auto DEADLINE = 30s;
const std::string CHALLENGE = "POST " + std::string(CHALLENGE_PATH);
constexpr int SCREEN_WIDTH = 1920;
constexpr int SCREEN_HEIGHT = 1080;

// The service and the X server are asked every 50 ms, within the test's deadline by default.
bool eventually(const std::function<bool()>& done, Clock::duration limit = DEADLINE) {
  return test_support::eventually(done, limit, 50ms);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(E2E_SCREENSHOT_DIR);
  const std::string command =
      "import -window root '" E2E_SCREENSHOT_DIR "/" + name + ".png' 2>/dev/null";
  (void)std::system(command.c_str());
}

// One run of the shell binary with its own profile, key store, temporary folder, runtime folder
// (where the session's claim is: runs of one test share it, and no other test's or user's client
// is ever asked to show itself) and a stand-in for xdg-open that records what it was asked to
// open. Its standard error goes to `<home>/<log_name>`.
class Shell {
 public:
  Shell(const std::filesystem::path& home, const std::string& base_url,
        const std::map<std::string, std::string>& extra = {},
        const std::string& binary = E2E_SHELL_BINARY, std::string log_name = "stderr.txt")
      : home_(home), log_name_(std::move(log_name)) {
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_directories(home / "tmp");
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const auto launcher = home / "bin" / "xdg-open";
    if (!std::filesystem::exists(launcher)) {
      std::ofstream script(launcher);
      script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (home / "opened").string() << "'\n";
      script.close();
      std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    }
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    env["CORVANTIS_BASE"] = base_url;
    env["LOCALAPPDATA"] = (home / "localappdata").string();
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["TMPDIR"] = (home / "tmp").string();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    env.erase("DESKTOP_STARTUP_ID");
    env.erase("XDG_ACTIVATION_TOKEN");
    env["PATH"] = (home / "bin").string() + ":" + env["PATH"];
    env["NO_AT_BRIDGE"] = "1";  // no accessibility bus under Xvfb: keep its warning off stderr
    // A failed start's dialog waits for a person: only the test that looks at it asks for it.
    env["CORVANTIS_STARTUP_DIALOG"] = "0";
    for (const auto& [name, value] : extra) env[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string err = stderr_path().string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Shell() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!exit_status(5s)) {
      ::kill(pid_, SIGKILL);
      (void)exit_status(5s);
    }
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended within `limit`; -1 for a signal.
  std::optional<int> exit_status(Clock::duration limit = DEADLINE) {
    if (status_) return status_;
    const auto until = Clock::now() + limit;
    while (true) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return status_;
      }
      if (done < 0 || Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string error_output() const { return read_file(stderr_path()); }
  // Every address handed to the stand-in launcher, one per line.
  std::string opened() const { return read_file(home_ / "opened"); }

 private:
  std::filesystem::path stderr_path() const { return home_ / log_name_; }

  std::filesystem::path home_;
  std::string log_name_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A desktop program for the run of one test: a compositing manager, so that transparent windows
// show what is beneath them, or a window manager, which moves windows on request. It has taken
// over the screen once it owns its manager selection.
class DesktopProgram {
 public:
  DesktopProgram(const char* name, const char* selection, Screen& screen) {
    char* argv[] = {const_cast<char*>(name), nullptr};
    if (posix_spawnp(&pid_, name, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    ready_ = pid_ > 0 && eventually([&] { return screen.selection_owned(selection); }, 10s);
  }
  ~DesktopProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)::waitpid(pid_, nullptr, 0);
  }
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;
  bool started() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The engine's web processes under `root` (inside their sandbox, a few generations down), found
// through /proc.
std::vector<pid_t> web_processes(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(file);
    name[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Whether a thread of process `pid` is named `name` (its /proc/PID/task/TID/comm).
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (read_file(it->path() / "comm") == name + "\n") return true;
  }
  return false;
}

// Processes whose environment holds `marker` (NAME=value): the shell and every engine process it
// started inherit it.
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(environ_file)),
                     std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      if (text.compare(start, end - start, marker) == 0) {
        found.push_back(std::stoi(file));
        break;
      }
    }
  }
  return found;
}

// The value of `name` in the environment process `pid` started with; nullopt when it has none.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(environ_file)),
                         std::istreambuf_iterator<char>());
  const std::string prefix = name + "=";
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    if (text.compare(start, prefix.size(), prefix) == 0) {
      return text.substr(start + prefix.size(), end - start - prefix.size());
    }
  }
  return std::nullopt;
}

// Kills the web processes under `root` as a crash would; how many there were.
std::size_t kill_web_processes(pid_t root) {
  const auto found = web_processes(root);
  for (const pid_t pid : found) ::kill(pid, SIGKILL);
  return found.size();
}

std::optional<json> service_json(const DevService& service, std::string_view path) {
  HttpRequest request;
  request.url = service.url(path);
  auto response = https_fetch(request);
  if (!response) return std::nullopt;
  auto parsed = json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::vector<json> reports(const DevService& service, std::string_view kind) {
  std::vector<json> found;
  auto record = service.record();
  if (!record) return found;
  for (const auto& report : (*record)["pageReports"]) {
    if (report.value("kind", "") == kind) found.push_back(report);
  }
  return found;
}

std::optional<json> first_report(const DevService& service, std::string_view kind,
                                 const std::function<bool(const json&)>& matches = {}) {
  for (auto& report : reports(service, kind)) {
    if (!matches || matches(report)) return report;
  }
  return std::nullopt;
}

// "METHOD path" of each request the service saw (the latest ones it keeps), in the order they
// came: what came after something is what a negative check can wait for.
std::vector<std::string> requests_in_order(const DevService& service) {
  std::vector<std::string> found;
  auto record = service.record();
  if (!record) return found;
  for (const auto& request : (*record)["requests"]) {
    found.push_back(request["method"].get<std::string>() + " " +
                    request["path"].get<std::string>());
  }
  return found;
}

// How many times `line` is in `lines` before its `nth` (from 1) sight of `mark`; -1 without it.
int count_before(const std::vector<std::string>& lines, const std::string& line,
                 const std::string& mark, int nth) {
  int count = 0;
  for (const auto& seen : lines) {
    if (seen == mark && --nth == 0) return count;
    if (seen == line) ++count;
  }
  return -1;
}

int challenges(const DevService& service) {
  auto record = service.record();
  return record ? (*record)["challenges"].get<int>() : 0;
}

bool has_update_status(const json& report, std::string_view status) {
  const auto& state = report["state"];
  return state.is_object() && state.value("status", "") == status;
}

std::function<bool(const json&)> update_status_is(std::string status) {
  return [status](const json& report) { return has_update_status(report, status); };
}

// A point of a control from a page's `rects`, on the screen, for a page at `origin`.
std::pair<int, int> centre_of(const json& rect, ScreenRect origin) {
  return {origin.x + static_cast<int>(rect["x"].get<double>() + rect["width"].get<double>() / 2),
          origin.y + static_cast<int>(rect["y"].get<double>() + rect["height"].get<double>() / 2)};
}

class ShellE2e : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no $DISPLAY";
#ifndef E2E_TRUST_DEV_CA
    GTEST_SKIP() << "only a development build trusts the local service";
#endif
    ASSERT_TRUE(screen_.open());
    home_ = std::filesystem::temp_directory_path() /
            ("corvantis-shell-e2e-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    if (home_.empty()) return;
    // The engine's helpers may outlive the shell by a moment and still write into its home
    // (dconf's cache file, for one): let every process of this home end before removing it.
    (void)eventually([&] { return processes_marked("HOME=" + home_.string()).empty(); }, 10s);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  DevService start_service(const std::vector<std::string>& flags = {}) {
    auto service = DevService::start(flags);
    if (!service) ADD_FAILURE() << service.error();
    return std::move(*service);
  }

  std::optional<XWindow> main_window() { return screen_.window("Corvantis"); }

  // Software rendering under Xvfb takes a few seconds to put a page on the screen: a drawn page
  // holds text and edges, not one flat colour.
  bool drawn(ScreenRect area) {
    return eventually([&] { return screen_.colours(area) > 8; });
  }
  // Judged on its left half, which the overlay at the top right never covers.
  bool main_window_drawn() {
    const auto window = main_window();
    if (!window) return false;
    auto area = screen_.geometry(*window);
    area.width /= 2;
    return drawn(area);
  }

  // The overlay the app page opens by itself (the service's query clicks its button): its window,
  // once its page has reported its load.
  std::optional<XWindow> overlay_opened_by_the_app(const DevService& service, Shell& shell) {
    if (!eventually([&] { return first_report(service, "overlay-load").has_value(); })) {
      ADD_FAILURE() << "the overlay's page never loaded: " << shell.error_output();
      return std::nullopt;
    }
    std::optional<XWindow> overlay;
    eventually([&] { return (overlay = screen_.window("Corvantis Overlay")).has_value(); });
    return overlay;
  }

  // Closes the main window as a user would and expects the shell to end with 0.
  void close_and_expect_exit_zero(Shell& shell) {
    const auto window = main_window();
    ASSERT_TRUE(window);
    screen_.request_close(*window);
    EXPECT_EQ(shell.exit_status(), 0) << shell.error_output();
  }

  Screen screen_;
  std::filesystem::path home_;
};

TEST_F(ShellE2e, AnInvalidServiceAddressEndsAtOnceWithTheReasonAndNoWindow) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1", "Error: \"CORVANTIS_BASE doit utiliser HTTPS en production\"\n"},
      {"", "Error: RelativeUrlWithoutBase\n"},
      {"https://[::1", "Error: InvalidIpv6Address\n"},
  };
  for (const auto& [base, line] : cases) {
    SCOPED_TRACE(base);
    Shell shell(home_, base);
    ASSERT_TRUE(shell.started());
    EXPECT_EQ(shell.exit_status(), 1);
    EXPECT_EQ(shell.error_output(), line);
    EXPECT_TRUE(screen_.windows("Corvantis", true).empty());
  }
}

// Nobody reads a desktop program's standard error: a start that fails also says why on screen, in
// French, and ends with 1 once the user has closed the dialog.
TEST_F(ShellE2e, AFailedStartSaysWhyOnScreenUntilTheUserClosesIt) {
  Shell shell(home_, "http://127.0.0.1:1", {{"CORVANTIS_STARTUP_DIALOG", "1"}});
  ASSERT_TRUE(shell.started());
  std::optional<XWindow> dialog;
  ASSERT_TRUE(eventually([&] { return (dialog = screen_.window("Corvantis")).has_value(); }))
      << shell.error_output();
  EXPECT_FALSE(shell.exit_status(0s)) << "the start ended before the user closed its dialog";
  EXPECT_EQ(shell.error_output(), "Error: \"CORVANTIS_BASE doit utiliser HTTPS en production\"\n");
  EXPECT_TRUE(drawn(screen_.geometry(*dialog)));
  screenshot("startup-failure");
  screen_.focus(*dialog);
  ASSERT_EQ(std::system("xdotool key --clearmodifiers Return"), 0);
  EXPECT_EQ(shell.exit_status(), 1);
  EXPECT_TRUE(screen_.windows("Corvantis").empty());
}

TEST_F(ShellE2e, ProvesItselfAndShowsTheAppWithTheBridgeThenClosesWithZero) {
  auto service = start_service();
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());

  ASSERT_TRUE(eventually([&] { return main_window().has_value(); })) << shell.error_output();
  // Centred on the 1920×1080 monitor right after creation.
  EXPECT_TRUE(eventually([&] {
    const auto frame = screen_.geometry(*main_window());
    return frame.x == (SCREEN_WIDTH - frame.width) / 2 &&
           frame.y == (SCREEN_HEIGHT - frame.height) / 2;
  }));

  std::optional<json> load;
  ASSERT_TRUE(eventually([&] { return (load = first_report(service, "load")).has_value(); }))
      << shell.error_output();
  EXPECT_EQ((*load)["userAgent"], "Corvantis/0.1.10");
  EXPECT_EQ((*load)["signedIn"], true);
  EXPECT_EQ((*load)["frame"], "top");
  EXPECT_EQ((*load)["ipc"], "object");
  EXPECT_EQ((*load)["globals"]["__CORVANTIS_DESKTOP__"],
            (json{{"type", "boolean"}, {"value", true}}));
  EXPECT_EQ((*load)["globals"]["__CORVANTIS_OVERLAY__"]["type"], "undefined");
  EXPECT_TRUE((*load)["url"].get<std::string>().starts_with(service.url("/app"))) << *load;

  // The trusted page's load is what lets the shell announce the newer release of the feed.
  std::optional<json> announced;
  ASSERT_TRUE(eventually([&] {
    return (announced = first_report(service, "update-state", update_status_is("available")))
        .has_value();
  }));
  EXPECT_EQ((*announced)["state"]["version"], "0.2.0");
  EXPECT_TRUE(main_window_drawn());
  screenshot("app-page");

  close_and_expect_exit_zero(shell);
  EXPECT_EQ(challenges(service), 1);
}

// Under a window manager that frames it, the window is centred with its frame, title bar
// included.
TEST_F(ShellE2e, UnderAWindowManagerTheWindowIsCentredWithItsFrame) {
  DesktopProgram window_manager("openbox", "WM_S0", screen_);
  ASSERT_TRUE(window_manager.started());
  auto service = start_service({"--never-answer"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  // The frame may be told before the window manager has placed it: what is awaited is the
  // centred place, and the last frame read is what a failure shows.
  std::optional<ScreenRect> frame;
  const bool centred = eventually([&] {
    const auto window = main_window();
    if (!window || !(frame = screen_.frame(*window))) return false;
    return std::abs(frame->x - (SCREEN_WIDTH - frame->width) / 2) <= 1 &&
           std::abs(frame->y - (SCREEN_HEIGHT - frame->height) / 2) <= 1;
  });
  ASSERT_TRUE(frame) << shell.error_output();
  EXPECT_TRUE(centred) << frame->x << "," << frame->y << " " << frame->width << "x"
                       << frame->height;
  EXPECT_GT(frame->height, 900) << "no title bar: the window manager did not frame it";
  close_and_expect_exit_zero(shell);
}

TEST_F(ShellE2e, TheOpeningPageShowsAndClosingWhileTheHandshakeHangsExitsZero) {
  auto service = start_service({"--never-answer"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(eventually([&] { return main_window().has_value() && challenges(service) == 1; }))
      << shell.error_output();
  // The access worker now waits on a request that never ends. The opening page is drawn: its
  // middle holds the mark, the title and the status line, not one flat colour.
  const auto frame = screen_.geometry(*main_window());
  EXPECT_TRUE(drawn(
      {frame.x + frame.width / 4, frame.y + frame.height / 3, frame.width / 2, frame.height / 3}));
  screenshot("opening-page");
  close_and_expect_exit_zero(shell);
}

// The engine is started with its DMA-BUF renderer off, so the UI process builds no GL context;
// a value of the user's own is what the engine gets instead. Without and with a window manager.
TEST_F(ShellE2e, TheEngineStartsWithoutTheDmabufRendererUnlessTheUserDecides) {
  const struct {
    std::optional<std::string> user_value;
    std::string expected;
    bool window_manager = false;
  } cases[] = {{std::nullopt, "1"}, {std::nullopt, "1", true}, {"0", "0"}, {"1", "1"}};
  auto service = start_service({"--never-answer"});
  for (const auto& [user_value, expected, window_manager] : cases) {
    SCOPED_TRACE(user_value.value_or("(unset)") + (window_manager ? " under openbox" : ""));
    std::optional<DesktopProgram> openbox;
    if (window_manager) {
      ASSERT_TRUE(openbox.emplace("openbox", "WM_S0", screen_).started());
    }
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    std::map<std::string, std::string> extra;
    if (user_value) extra["WEBKIT_DISABLE_DMABUF_RENDERER"] = *user_value;
    Shell shell(home_, service.base_url(), extra);
    ASSERT_TRUE(shell.started());
    std::vector<pid_t> engine;
    ASSERT_TRUE(eventually([&] { return !(engine = web_processes(shell.pid())).empty(); }))
        << shell.error_output();
    EXPECT_EQ(environment_value(engine.front(), "WEBKIT_DISABLE_DMABUF_RENDERER"), expected);
    ASSERT_TRUE(eventually([&] { return main_window().has_value(); })) << shell.error_output();
    close_and_expect_exit_zero(shell);
  }
}

TEST_F(ShellE2e, ARefusedHandshakeOffersRetryAndPressingItShowsTheApp) {
  auto service = start_service({"--refuse-first", "1"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  // The release is known before the retry, so announcing it on the app page shows the opening
  // page never counted as a loaded service page.
  ASSERT_TRUE(eventually([&] {
    auto releases = service_json(service, "/__release-record");
    return main_window() && challenges(service) == 1 && releases &&
           (*releases)["feedRequests"].get<int>() == 1;
  })) << shell.error_output();
  EXPECT_TRUE(main_window_drawn());
  std::this_thread::sleep_for(1s);  // for the picture only: the error and its button drawn
  screenshot("opening-error");

  // The user presses Enter: the button took the keyboard focus when it appeared.
  const auto window = *main_window();
  for (int attempt = 0; attempt < 10 && challenges(service) < 2; ++attempt) {
    screen_.focus(window);
    screen_.press_key("Return");
    eventually([&] { return challenges(service) >= 2; }, 1s);
  }
  EXPECT_EQ(challenges(service), 2);
  ASSERT_TRUE(eventually([&] { return first_report(service, "load").has_value(); }));
  // The refused run never opened the app: the app page was first asked for after the retry's
  // challenge.
  EXPECT_EQ(count_before(requests_in_order(service), "GET /app", CHALLENGE, 2), 0);
  EXPECT_TRUE(eventually([&] {
    return first_report(service, "update-state", update_status_is("available")).has_value();
  }));
  close_and_expect_exit_zero(shell);
}

// Started while the service cannot be reached, the client tries again by itself: once the
// service is there, the app page comes without a click, within the first wait (5 s) of its
// back-off.
TEST_F(ShellE2e, AServiceThatComesBackIsReachedWithoutAClick) {
  // A port where connections are taken and dropped at once: the first run fails for want of
  // the service, as with a service that is down; each connection shows a run that was made.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const int port = ntohs(address.sin_port);
  Shell shell(home_, "https://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(shell.started());
  int dropped = 0;
  ASSERT_TRUE(eventually([&] {
    pollfd watched{listener, POLLIN, 0};
    while (::poll(&watched, 1, 0) > 0) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) break;
      ::close(connection);
      ++dropped;
    }
    return dropped >= 2;  // the access run's and the release check's
  })) << shell.error_output();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()).has_value(); }));
  const auto frame = screen_.geometry(*window);
  EXPECT_TRUE(drawn(
      {frame.x + frame.width / 4, frame.y + frame.height / 3, frame.width / 2, frame.height / 3}));
  screenshot("opening-reconnecting");
  ::close(listener);

  auto service = start_service({"--port", std::to_string(port)});
  const auto up = Clock::now();
  ASSERT_TRUE(eventually([&] { return first_report(service, "load").has_value(); }, 30s))
      << shell.error_output();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - up);
  std::printf("[ measured ] the app page loaded %lld ms after the service came up\n",
              static_cast<long long>(waited.count()));
  EXPECT_EQ(challenges(service), 1);
  EXPECT_LT(waited, RECONNECT_FIRST_WAIT + 5s);
  close_and_expect_exit_zero(shell);
}

// The engine's web process dies under the app page (a crash, the memory limit): the page comes
// back by itself. The third death within a minute leaves the opening page's error and its retry
// button, which starts over. The shell itself never ends.
TEST_F(ShellE2e, TheAppComesBackWhenItsWebProcessDiesAndTheThirdDeathOffersRetry) {
  auto service = start_service();
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(eventually([&] { return first_report(service, "load").has_value(); }))
      << shell.error_output();
  for (int death = 1; death <= 2; ++death) {
    SCOPED_TRACE(death);
    const std::size_t loads = reports(service, "load").size();
    ASSERT_EQ(kill_web_processes(shell.pid()), 1u);
    ASSERT_TRUE(eventually([&] { return reports(service, "load").size() > loads; }))
        << "the app page did not load again: " << shell.error_output();
    EXPECT_TRUE(main_window_drawn());
  }
  const std::size_t loads = reports(service, "load").size();
  ASSERT_TRUE(eventually([&] { return web_processes(shell.pid()).size() == 1; }));
  ASSERT_EQ(kill_web_processes(shell.pid()), 1u);
  EXPECT_TRUE(eventually([&] { return web_processes(shell.pid()).size() == 1; }))
      << "the opening page needs a web process of its own";
  // The opening page is back: its plain white page (the app page's is off-white) with the mark,
  // the heading, the error and the button drawn in the middle.
  const auto frame = screen_.geometry(*main_window());
  EXPECT_TRUE(eventually([&] {
    const Rgb corner = screen_.pixel(frame.x + 10, frame.y + frame.height - 10);
    return corner.r == 255 && corner.g == 255 && corner.b == 255;
  })) << "the opening page is not shown";
  EXPECT_TRUE(drawn(
      {frame.x + frame.width / 4, frame.y + frame.height / 3, frame.width / 2, frame.height / 3}));
  std::this_thread::sleep_for(1s);  // for the picture only: the error and its button drawn
  screenshot("engine-failed");
  const int app_requests =
      static_cast<int>(std::ranges::count(requests_in_order(service), std::string("GET /app")));

  // The retry button starts over: a new access run and the app page.
  const int before = challenges(service);
  const auto window = *main_window();
  for (int attempt = 0; attempt < 10 && challenges(service) == before; ++attempt) {
    screen_.focus(window);
    screen_.press_key("Tab");
    screen_.press_key("Return");
    eventually([&] { return challenges(service) > before; }, 1s);
  }
  EXPECT_EQ(challenges(service), before + 1);
  EXPECT_TRUE(eventually([&] { return reports(service, "load").size() > loads; }));
  // No reload after the third death: the app page asked for before the retry's challenge is the
  // one counted while the error was shown. The retry working shows the shell went on.
  EXPECT_EQ(count_before(requests_in_order(service), "GET /app", CHALLENGE, before + 1),
            app_requests);
  close_and_expect_exit_zero(shell);
}

// Closing the window while workers are busy, 30 times at different moments: the handshake hanging,
// the release feed in flight, a slow download going, the overlay open. Every end is status 0 with
// no crash on the way out and no process left behind, and the signed-in state written before an
// end is there at the next start.
TEST_F(ShellE2e, EndingWhileWorkersRunIsAlwaysCleanAndLosesNothing) {
  struct Moment {
    const char* name;
    DevService service;
    std::function<bool(const DevService&)> reached;
  };
  const auto feed_requests = [](const DevService& service) {
    auto releases = service_json(service, "/__release-record");
    return releases ? (*releases)["feedRequests"].get<int>() : 0;
  };
  std::vector<Moment> moments;
  moments.push_back({"handshake hanging", start_service({"--never-answer"}),
                     [](const DevService& s) { return challenges(s) > 0; }});
  moments.push_back(
      {"feed in flight", start_service({"--release-delay", "5000"}), [&](const DevService& s) {
         return first_report(s, "load").has_value() && feed_requests(s) > 0;
       }});
  moments.push_back(
      {"download going",
       start_service({"--installer-pause", "300", "--installer-size", "2000000", "--app-query",
                      "click=cmd-install-update"}),
       [](const DevService& s) {
         return first_report(s, "update-state", update_status_is("downloading")).has_value();
       }});
  moments.push_back(
      {"overlay open", start_service({"--app-query", "click=cmd-open-overlay"}),
       [this](const DevService&) { return screen_.window("Corvantis Overlay").has_value(); }});

  std::string last_issued;  // the session of the latest exchange the shell completed
  std::map<const DevService*, std::size_t> exchanges_seen;
  const auto note_exchanges = [&](const DevService& service) {
    auto record = service.record();
    if (!record) return;
    const auto& exchanges = (*record)["exchanges"];
    if (exchanges.size() > exchanges_seen[&service]) {
      exchanges_seen[&service] = exchanges.size();
      last_issued = exchanges.back()["issuedSession"].get<std::string>();
    }
  };
  for (int round = 0; round < 30; ++round) {
    Moment& moment = moments[static_cast<std::size_t>(round) % moments.size()];
    SCOPED_TRACE(std::string(moment.name) + ", round " + std::to_string(round));
    const std::string marker =
        "CORVANTIS_E2E_ROUND=" + std::to_string(::getpid()) + "-" + std::to_string(round);
    const auto equals = marker.find('=');
    Shell shell(home_, moment.service.base_url(),
                {{marker.substr(0, equals), marker.substr(equals + 1)}});
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(eventually([&] { return main_window().has_value(); })) << shell.error_output();
    ASSERT_TRUE(eventually([&] { return moment.reached(moment.service); }, 60s))
        << shell.error_output();
    std::this_thread::sleep_for(std::chrono::milliseconds(97 * (round % 5)));
    close_and_expect_exit_zero(shell);
    ASSERT_FALSE(HasFailure()) << shell.error_output();
    EXPECT_TRUE(eventually([&] { return processes_marked(marker).empty(); }, 10s))
        << "left behind: " << processes_marked(marker).size() << " process(es)";
    note_exchanges(moment.service);
  }
  ASSERT_FALSE(last_issued.empty());

  // The next start still holds the session it was last given.
  auto service = start_service();
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(eventually([&] { return first_report(service, "load").has_value(); }))
      << shell.error_output();
  auto record = service.record();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["exchanges"][0]["cookieSession"], last_issued);
  close_and_expect_exit_zero(shell);
}

TEST_F(ShellE2e, OtherSitesAndNewWindowsGoToTheBrowserAndTheAppStays) {
  auto service = start_service();
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  // Once the update offer is shown the page's layout holds still.
  std::optional<json> shown;
  ASSERT_TRUE(eventually([&] {
    return (shown = first_report(service, "update-state", update_status_is("available")))
        .has_value();
  })) << shell.error_output();

  // Real clicks, so that the new-window requests carry a user gesture as they would for a user.
  const auto frame = screen_.geometry(*main_window());
  const std::string help = service.url("/app/help");
  const std::vector<std::pair<std::string, std::string>> controls = {
      {"link-blank", help},
      {"btn-window-open", "https://127.0.0.2/popup"},
      {"link-external", "https://127.0.0.2/docs"},
  };
  for (const auto& [id, address] : controls) {
    SCOPED_TRACE(id);
    const auto& rect = (*shown)["rects"][id];
    ASSERT_TRUE(rect.is_object()) << *shown;
    const auto [x, y] = centre_of(rect, frame);
    ASSERT_LT(y, frame.y + frame.height) << "the control is below the fold";
    // On the screen where the page says it is: the click lands on it.
    ASSERT_TRUE(drawn({frame.x + static_cast<int>(rect["x"].get<double>()),
                       frame.y + static_cast<int>(rect["y"].get<double>()),
                       static_cast<int>(rect["width"].get<double>()),
                       static_cast<int>(rect["height"].get<double>())}));
    screen_.click(x, y);
    EXPECT_TRUE(eventually([&] {
      return shell.opened().find(address + "\n") != std::string::npos;
    })) << shell.opened();
  }
  // Something the page asks for after those clicks: its overlay. A page the shell let through
  // for any of them would have been asked for when the shell decided, before the browser was
  // started and so before this.
  const auto [x, y] = centre_of((*shown)["rects"]["cmd-open-overlay"], frame);
  screen_.click(x, y);
  ASSERT_TRUE(eventually([&] { return first_report(service, "overlay-load").has_value(); }))
      << "the app's commands are no longer heard after its links were refused";
  // Nothing left the shell's window for another page, and no second window came up.
  const auto requests = requests_in_order(service);
  EXPECT_EQ(std::ranges::count(requests, std::string("GET /app/help")), 0);
  EXPECT_FALSE(first_report(service, "help-load"));
  EXPECT_EQ(reports(service, "load").size(), 1u);
  EXPECT_EQ(screen_.windows("Corvantis", true).size(), 1u);
  close_and_expect_exit_zero(shell);
}

// A frame of another site inside the app (an ad, a widget) asks for the access run again on load,
// from itself and from frames it makes (about:blank, data:): none of it reaches the handshake, and
// the app is not loaded again. Without the guard each ask reloaded the app, whose frame asked
// again: 68 handshakes in 10 s.
TEST_F(ShellE2e, AForeignFrameCannotLoopTheHandshake) {
  auto service = start_service({"--app-query", "foreign=/e2e/retry-looper"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  std::optional<json> looper;
  ASSERT_TRUE(eventually([&] {
    return (looper = first_report(service, "retry-looper")).has_value();
  })) << shell.error_output();
  EXPECT_GT((*looper)["asked"].get<int>(), 0) << "the frame had no bridge to ask through";
  EXPECT_TRUE((*looper)["url"].get<std::string>().starts_with("https://localhost:")) << *looper;
  // What the frame says 3 s later: a run it had started would have been asked for by then.
  EXPECT_TRUE(eventually([&] { return first_report(service, "retry-looper-after").has_value(); }))
      << "the app was loaded again and again: " << challenges(service) << " handshakes";
  EXPECT_EQ(challenges(service), 1);
  EXPECT_EQ(reports(service, "load").size(), 1u);
  close_and_expect_exit_zero(shell);
}

// A program run from a build tree (a folder named target, in any case) never asks for releases;
// the same program elsewhere does. The check runs on a thread of its own from the start, which
// nothing in the program waits for; but it is named, and it asks for the feed before it ends: its
// end is the sign that nothing more will be asked. The feed is answered 2 s late, so that the
// thread is seen at work where it does ask.
TEST_F(ShellE2e, RunFromABuildTreeItNeverAsksForReleases) {
  auto service = start_service({"--release-delay", "2000"});
  const auto feed_requests = [&service] {
    auto releases = service_json(service, "/__release-record");
    return releases ? (*releases)["feedRequests"].get<int>() : -1;
  };
  const auto copy = home_ / "Work" / "TARGET" / "debug" / "corvantis";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(E2E_SHELL_BINARY, copy);
  {
    Shell shell(home_, service.base_url(), {}, copy.string());
    ASSERT_TRUE(eventually([&] { return first_report(service, "load").has_value(); }))
        << shell.error_output();
    // Started before the window, the check has ended by now or ends soon.
    EXPECT_TRUE(eventually([&] { return !has_thread(shell.pid(), RELEASE_CHECK_THREAD_NAME); }));
    EXPECT_EQ(feed_requests(), 0);
    close_and_expect_exit_zero(shell);
  }
  Shell shell(home_, service.base_url());
  EXPECT_TRUE(eventually([&] { return feed_requests() == 1; })) << shell.error_output();
  // While its answer is held back, the check that asked is there by its name; then it ends.
  EXPECT_TRUE(has_thread(shell.pid(), RELEASE_CHECK_THREAD_NAME));
  EXPECT_TRUE(eventually([&] { return !has_thread(shell.pid(), RELEASE_CHECK_THREAD_NAME); }));
  close_and_expect_exit_zero(shell);
}

TEST_F(ShellE2e, TheSignedInStateSurvivesARestart) {
  auto service = start_service();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Shell shell(home_, service.base_url());
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(eventually([&] { return reports(service, "load").size() == std::size_t(run) + 1; }))
        << shell.error_output();
    close_and_expect_exit_zero(shell);
  }
  auto record = service.record();
  ASSERT_TRUE(record);
  const auto& exchanges = (*record)["exchanges"];
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0]["cookieSession"], "");
  EXPECT_EQ(exchanges[1]["cookieSession"], exchanges[0]["issuedSession"]);
  EXPECT_TRUE(std::filesystem::exists(home_ / "localappdata" / "Corvantis" / "WebKit"));
}

TEST_F(ShellE2e, InstallingTheOfferedUpdateShowsProgressRunsTheVerifiedInstallerAndExits) {
  const auto record = home_ / "installer-record";
  // 4 MiB in 20 pieces, 300 ms apart: the progress bar moves for a few seconds.
  auto service =
      start_service({"--installer-record", record.string(), "--installer-size", "4194304",
                     "--installer-pause", "300", "--app-query", "click=cmd-install-update"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  // Half way through the download the page shows its progress bar.
  ASSERT_TRUE(eventually([&] {
    return first_report(
               service, "update-state",
               [](const json& report) {
                 const auto& state = report["state"];
                 return has_update_status(report, "downloading") && state["total"].is_number() &&
                        state["downloaded"].get<double>() * 2 >= state["total"].get<double>();
               })
        .has_value();
  })) << shell.error_output();
  std::this_thread::sleep_for(1s);  // on the screen
  screenshot("update-progress");

  EXPECT_EQ(shell.exit_status(), 0) << shell.error_output();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
  const auto installer =
      home_ / "tmp" / ("corvantis-" + std::to_string(::geteuid())) / "Corvantis-Setup.exe";
  EXPECT_EQ(read_file(record), "installer ran\n" + installer.string() + "\n/S\n/R\n");

  // Progress went on, announced with its size. (The page posts its reports concurrently, so they
  // may reach the service out of order; the last ones may never leave the page, which goes with
  // the shell as soon as the installer runs. The whole file's progress is the install's own tests'
  // to check.)
  auto releases = service_json(service, "/__release-record");
  ASSERT_TRUE(releases);
  std::vector<double> downloaded;
  for (const auto& report : reports(service, "update-state")) {
    if (!has_update_status(report, "downloading")) continue;
    EXPECT_EQ(report["state"]["total"], (*releases)["installerSize"]);
    downloaded.push_back(report["state"]["downloaded"].get<double>());
  }
  // The service keeps the latest reports only, and a progress state per read makes many: the
  // first (0) may be gone from its record; it is the install's own tests' to check.
  ASSERT_GT(downloaded.size(), 2u);
  EXPECT_LT(*std::min_element(downloaded.begin(), downloaded.end()),
            *std::max_element(downloaded.begin(), downloaded.end()));
  EXPECT_GE(*std::max_element(downloaded.begin(), downloaded.end()) * 2,
            (*releases)["installerSize"].get<double>());
  EXPECT_LE(*std::max_element(downloaded.begin(), downloaded.end()),
            (*releases)["installerSize"].get<double>());
}

TEST_F(ShellE2e, ATamperedInstallerShowsTheErrorAndNeverRuns) {
  const auto record = home_ / "installer-record";
  auto service = start_service({"--installer-record", record.string(), "--installer-wrong-digest",
                                "--app-query", "click=cmd-install-update"});
  const std::string marker = "CORVANTIS_E2E_RUN=" + std::to_string(::getpid()) + "-tampered";
  Shell shell(home_, service.base_url(),
              {{"CORVANTIS_E2E_RUN", marker.substr(marker.find('=') + 1)}});
  ASSERT_TRUE(shell.started());
  std::optional<json> failed;
  ASSERT_TRUE(eventually([&] {
    return (failed = first_report(service, "update-state", update_status_is("error"))).has_value();
  })) << shell.error_output();
  EXPECT_EQ((*failed)["state"]["message"], std::string(DIGEST_MISMATCH_TEXT));
  const auto folder = home_ / "tmp" / ("corvantis-" + std::to_string(::geteuid()));
  EXPECT_FALSE(std::filesystem::exists(folder / "Corvantis-Setup.exe"));
  EXPECT_FALSE(shell.exit_status(0s).has_value()) << "the shell goes on after a failed update";
  close_and_expect_exit_zero(shell);
  // Whatever the shell started has started by its end, and carries its environment: the stand-in
  // installer, once ended, would have left its record; still running, it would be found here.
  EXPECT_TRUE(eventually([&] { return processes_marked(marker).empty(); }, 10s));
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(ShellE2e, TheOverlayOpensTopRightAboveAndSeeThroughAndItsCloseButtonClosesIt) {
  DesktopProgram compositor("xcompmgr", "_NET_WM_CM_S0", screen_);
  ASSERT_TRUE(compositor.started());
  // Another application's window where the overlay will stand.
  const auto behind = screen_.coloured_window({1500, 0, 420, SCREEN_HEIGHT}, 0xd02090);
  auto service = start_service({"--app-query", "click=cmd-open-overlay"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());

  std::optional<XWindow> overlay = overlay_opened_by_the_app(service, shell);
  ASSERT_TRUE(overlay);
  const auto loaded = first_report(service, "overlay-load");
  EXPECT_EQ((*loaded)["userAgent"], "Corvantis/0.1.10");
  EXPECT_EQ((*loaded)["signedIn"], true) << "the overlay shares the main view's profile";
  EXPECT_EQ((*loaded)["ipc"], "object");
  EXPECT_EQ((*loaded)["globals"]["__CORVANTIS_OVERLAY__"],
            (json{{"type", "boolean"}, {"value", true}}));
  EXPECT_EQ(web_processes(shell.pid()).size(), 1u)
      << "the overlay joins the app page's web process";

  const auto frame = screen_.geometry(*overlay);
  EXPECT_EQ(frame.width, 346);
  EXPECT_EQ(frame.height, 1000);
  EXPECT_EQ(frame.x, SCREEN_WIDTH - frame.width - 24);
  EXPECT_EQ(frame.y, 24);
  EXPECT_TRUE(screen_.has_state(*overlay, "_NET_WM_STATE_ABOVE"));

  // The card is drawn at the top; below it the page is transparent and the window behind shows
  // through.
  ASSERT_TRUE(drawn({frame.x, frame.y, frame.width, 200}));
  const auto behind_colour = [](Rgb seen) {
    return seen.r == 0xd0 && seen.g == 0x20 && seen.b == 0x90;
  };
  EXPECT_FALSE(behind_colour(screen_.pixel(frame.x + 150, frame.y + 100)));
  EXPECT_TRUE(
      behind_colour(screen_.pixel(frame.x + frame.width - 10, frame.y + frame.height - 40)));
  EXPECT_TRUE(behind_colour(screen_.pixel(frame.x + 150, frame.y + frame.height - 40)));
  EXPECT_TRUE(main_window_drawn());
  screenshot("overlay");

  const auto [x, y] = centre_of((*loaded)["closeRect"], frame);
  screen_.click(x, y);
  EXPECT_TRUE(eventually([&] { return screen_.windows("Corvantis Overlay", true).empty(); }));
  EXPECT_TRUE(main_window().has_value());

  // The page opens it again; the window manager's close (WM_DELETE_WINDOW) closes it like its
  // button, and the program goes on.
  std::optional<json> shown;
  ASSERT_TRUE(eventually([&] {
    return (shown = first_report(service, "update-state", update_status_is("available")))
        .has_value();
  }));
  const auto [open_x, open_y] =
      centre_of((*shown)["rects"]["cmd-open-overlay"], screen_.geometry(*main_window()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    screen_.click(open_x, open_y);
    ASSERT_TRUE(
        eventually([&] { return (overlay = screen_.window("Corvantis Overlay")).has_value(); }));
    screen_.request_close(*overlay);
    EXPECT_TRUE(eventually([&] { return screen_.windows("Corvantis Overlay", true).empty(); }));
    EXPECT_FALSE(shell.exit_status(0s)) << "closing the overlay ended the program";
  }
  close_and_expect_exit_zero(shell);
  screen_.destroy(behind);
}

// The overlay's page runs in the app page's web process: when that process dies, the app page
// comes back and the overlay closes. The reloaded page asks for the overlay again (its query
// clicks the button), so what shows the close is a new overlay window in place of the old one.
TEST_F(ShellE2e, WhenTheSharedWebProcessDiesTheAppComesBackAndTheOverlayCloses) {
  auto service = start_service({"--app-query", "click=cmd-open-overlay"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  const auto first = overlay_opened_by_the_app(service, shell);
  ASSERT_TRUE(first);
  const std::size_t loads = reports(service, "load").size();
  const std::size_t overlay_loads = reports(service, "overlay-load").size();
  ASSERT_EQ(kill_web_processes(shell.pid()), 1u);
  EXPECT_TRUE(eventually([&] { return reports(service, "load").size() > loads; }))
      << shell.error_output();
  EXPECT_TRUE(eventually([&] { return reports(service, "overlay-load").size() > overlay_loads; }));
  std::optional<XWindow> second;
  EXPECT_TRUE(eventually([&] {
    second = screen_.window("Corvantis Overlay");
    return second && *second != *first;
  })) << "the overlay of the dead process was not closed";
  EXPECT_EQ(screen_.windows("Corvantis Overlay", true).size(), 1u);
  EXPECT_TRUE(main_window_drawn());
  EXPECT_EQ(web_processes(shell.pid()).size(), 1u);
  close_and_expect_exit_zero(shell);
}

TEST_F(ShellE2e, SpammedOverlayCommandsLeaveOneOverlayAndClosingTheMainWindowExitsZero) {
  // After the spam the page presses the update's button: commands are handled in their order, so
  // the update's end (its installer refused) comes after the shell has handled every one before.
  auto service = start_service(
      {"--app-query", "spam=300&click=cmd-install-update", "--installer-wrong-digest"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(eventually([&] { return first_report(service, "spam").has_value(); }))
      << shell.error_output();
  ASSERT_TRUE(eventually([&] {
    return first_report(service, "update-state", update_status_is("error")).has_value();
  })) << shell.error_output();
  ASSERT_TRUE(eventually([&] { return screen_.window("Corvantis Overlay").has_value(); }));
  EXPECT_EQ(screen_.windows("Corvantis Overlay", true).size(), 1u);
  EXPECT_EQ(screen_.windows("Corvantis", true).size(), 1u);
  close_and_expect_exit_zero(shell);
}

TEST_F(ShellE2e, TheOverlayMovesWithTheMouseWhenDraggedByItsHandle) {
  // Moving a window is the window manager's job.
  DesktopProgram window_manager("openbox", "WM_S0", screen_);
  ASSERT_TRUE(window_manager.started());
  auto service = start_service({"--app-query", "click=cmd-open-overlay"});
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  const auto overlay = overlay_opened_by_the_app(service, shell);
  ASSERT_TRUE(overlay);
  const auto size = screen_.geometry(*overlay);
  std::pair<int, int> before;
  ASSERT_TRUE(eventually([&] {
    before = screen_.root_position(*overlay);
    return before.first > SCREEN_WIDTH / 2;  // placed at the top right
  }));
  ASSERT_TRUE(drawn({before.first, before.second, size.width, 200}));

  // The handle is the card's top strip, left of the close button.
  const std::pair<int, int> handle{before.first + 60, before.second + 24};
  screen_.drag(handle, {handle.first - 400, handle.second + 300});
  EXPECT_TRUE(eventually([&] {
    const auto after = screen_.root_position(*overlay);
    return std::abs(after.first - (before.first - 400)) <= 2 &&
           std::abs(after.second - (before.second + 300)) <= 2;
  })) << "overlay at "
      << screen_.root_position(*overlay).first << "," << screen_.root_position(*overlay).second;
  close_and_expect_exit_zero(shell);
}

// One client per user session. The user is in another application, the client minimised; starting
// the program again (a menu, a shortcut) makes nothing of its own (no window, engine, key, request
// or download): the running client's window comes back from the taskbar to the front, and the
// new start ends with 0 at once. A start with an invalid configuration still says so first.
TEST_F(ShellE2e, ASecondStartShowsTheFirstWindowAndEndsAtOnce) {
  DesktopProgram window_manager("openbox", "WM_S0", screen_);
  ASSERT_TRUE(window_manager.started());
  auto service = start_service();
  const auto release_count = [&service](const char* name) {
    auto releases = service_json(service, "/__release-record");
    return releases ? (*releases)[name].get<int>() : -1;
  };
  Shell first(home_, service.base_url());
  ASSERT_TRUE(first.started());
  // All the first start does: access granted, the app page loaded, the release offered.
  ASSERT_TRUE(eventually([&] {
    return first_report(service, "update-state", update_status_is("available")).has_value();
  })) << first.error_output();
  const auto found = main_window();
  ASSERT_TRUE(found);
  const XWindow window = *found;

  const XWindow other = screen_.application_window("Another application", {80, 60, 640, 480});
  ASSERT_TRUE(eventually(
      [&] {
        if (screen_.active_window() == other) return true;
        screen_.activate(other);
        return false;
      },
      10s))
      << "the window manager did not make the other application active";
  screen_.minimize(window);
  ASSERT_TRUE(eventually([&] { return screen_.minimized(window); }, 10s));
  ASSERT_NE(screen_.active_window(), window);

  {
    Shell invalid(home_, "http://127.0.0.1:1", {}, E2E_SHELL_BINARY, "invalid-stderr.txt");
    EXPECT_EQ(invalid.exit_status(), 1);
    EXPECT_EQ(invalid.error_output(),
              "Error: \"CORVANTIS_BASE doit utiliser HTTPS en production\"\n");
  }

  const auto started = Clock::now();
  Shell second(home_, service.base_url(), {{"CORVANTIS_E2E_START", "second"}}, E2E_SHELL_BINARY,
               "second-stderr.txt");
  ASSERT_TRUE(second.started());
  const auto status = second.exit_status(5s);
  const auto ended = Clock::now() - started;
  ASSERT_TRUE(status) << "the second start was still running after 5 s";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second.error_output(), "");
  const bool shown = eventually(
      [&] { return !screen_.minimized(window) && screen_.active_window() == window; }, 10s);
  const auto came_forward = Clock::now() - started;
  EXPECT_TRUE(shown) << "minimised: " << screen_.minimized(window)
                     << ", active: " << screen_.active_window().value_or(0) << " (the client's is "
                     << window << ")";
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf(
      "[ measured ] the second start ended with status %d %lld ms after it was started; "
      "the first window was restored and active %lld ms after it\n",
      *status, static_cast<long long>(ms(ended)), static_cast<long long>(ms(came_forward)));
  screenshot("second-start");
  EXPECT_TRUE(main_window().has_value());
  EXPECT_EQ(screen_.windows("Corvantis", true).size(), 1u) << "the second start made a window";
  EXPECT_TRUE(processes_marked("CORVANTIS_E2E_START=second").empty())
      << "the second start left a process (an engine) behind";

  // Nothing of the second start reached the service: a request made once it had ended is
  // recorded, and the counts of what a start sends stand where the first start left them.
  HttpRequest marker;
  marker.url = service.url("/e2e/after-the-second-start");
  (void)https_fetch(marker);
  ASSERT_TRUE(eventually([&] {
    auto record = service.record();
    if (!record) return false;
    const auto& requests = (*record)["requests"];
    return std::any_of(requests.begin(), requests.end(), [](const json& request) {
      return request["path"] == "/e2e/after-the-second-start";
    });
  }));
  EXPECT_EQ(challenges(service), 1);
  EXPECT_EQ(release_count("feedRequests"), 1);
  EXPECT_EQ(release_count("downloadRequests"), 0);
  EXPECT_EQ(reports(service, "load").size(), 1u);

  // A client that takes no request (stopped here) is no hand-over: a later start says so and
  // ends with 1, where it used to end with 0 and nothing on screen.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  {
    Shell third(home_, service.base_url(), {{"CORVANTIS_E2E_START", "third"}}, E2E_SHELL_BINARY,
                "third-stderr.txt");
    ASSERT_TRUE(third.started());
    const auto third_status = third.exit_status(20s);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    ASSERT_TRUE(third_status) << "the third start was still running after 20 s";
    EXPECT_EQ(*third_status, 1);
    EXPECT_EQ(third.error_output(),
              "Error: another Corvantis client holds this session and does not answer\n");
  }

  close_and_expect_exit_zero(first);
  screen_.destroy(other);
}

// A session that logs out ends the client with SIGTERM: it ends as a closed window does, with
// status 0 and its claim's socket gone (it died by the signal, 143, and left the socket).
TEST_F(ShellE2e, TheSessionsEndIsAClosedWindow) {
  auto service = start_service();
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(eventually([&] { return main_window().has_value(); })) << shell.error_output();
  ASSERT_TRUE(std::filesystem::exists(home_ / "run" / "corvantis" / "instance.sock"));
  ASSERT_EQ(::kill(shell.pid(), SIGTERM), 0);
  EXPECT_EQ(shell.exit_status(), 0) << shell.error_output();
  EXPECT_FALSE(std::filesystem::exists(home_ / "run" / "corvantis" / "instance.sock"));
}

// A client killed outright leaves its claim's files behind; the lock went with it and nobody
// listens on the socket, so the next start becomes the client.
TEST_F(ShellE2e, AKilledClientNeverBlocksTheNextStart) {
  auto service = start_service({"--never-answer"});
  {
    Shell killed(home_, service.base_url());
    ASSERT_TRUE(eventually([&] { return main_window().has_value() && challenges(service) == 1; }))
        << killed.error_output();
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.exit_status(), -1);
  }
  EXPECT_TRUE(std::filesystem::exists(home_ / "run" / "corvantis" / "instance.sock"));
  ASSERT_TRUE(eventually([&] { return screen_.windows("Corvantis", true).empty(); }));
  Shell next(home_, service.base_url(), {}, E2E_SHELL_BINARY, "next-stderr.txt");
  EXPECT_TRUE(eventually([&] { return main_window().has_value() && challenges(service) == 2; }))
      << next.error_output();
  close_and_expect_exit_zero(next);
}

// Holds the first thread of a child process (the shell's UI thread) stopped while its other
// threads go on: a ptrace stop is the one thread's. It is held where it waits for events (in
// poll), never inside a lock of the shell's that the other threads would then wait on.
class HeldUiThread {
 public:
  explicit HeldUiThread(pid_t pid) : pid_(pid) {}
  ~HeldUiThread() { let_go(); }
  HeldUiThread(const HeldUiThread&) = delete;
  HeldUiThread& operator=(const HeldUiThread&) = delete;

  bool hold() {
    for (int attempt = 0; attempt < 100 && !held_; ++attempt) {
      if (::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) != 0) return false;
      int status = 0;
      if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0 ||
          ::waitpid(pid_, &status, __WALL) != pid_ || !WIFSTOPPED(status)) {
        (void)::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        return false;
      }
      const std::string id = std::to_string(pid_);
      std::istringstream call(read_file("/proc/" + id + "/task/" + id + "/syscall"));
      int number = -1;
      call >> number;
      constexpr int POLL = 7;  // x86-64
      held_ = number == POLL;
      if (!held_) {
        (void)::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        std::this_thread::sleep_for(10ms);
      }
    }
    return held_;
  }
  void let_go() {
    if (std::exchange(held_, false)) (void)::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  }

 private:
  pid_t pid_;
  bool held_ = false;
};

// Whether the process exists and has not ended (a zombie has).
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The update's relaunch: the shell lets the session go before it starts the installer, so the
// client the installer starts becomes the session's client, even while the one that started it
// is still there. Here the ending client's UI thread is held so that it cannot end before the
// installer has looked, and the stand-in installer itself starts the next client.
TEST_F(ShellE2e, TheClientTheInstallerStartsIsTheNextClient) {
  const std::string binary = E2E_SHELL_BINARY;
  const std::string lock = (home_ / "run" / "corvantis" / "instance.lock").string();
  const std::string out = (home_ / "session-at-install").string();
  // Once only: the next client is offered the same update and installs it again.
  const std::string then = "if [ ! -e '" + out + "' ]; then if [ -e '" + lock +
                           "' ] && flock -n '" + lock + "' true; then s=free; else s=held; fi; '" +
                           binary + "' </dev/null >/dev/null 2>&1 & printf '%s\\n' \"$s\" > '" +
                           out + ".part' && mv -f '" + out + ".part' '" + out + "'; fi";
  // 2 MB in 20 pieces, 300 ms apart: the download lasts long enough to take hold of the UI
  // thread once it has begun.
  auto service =
      start_service({"--installer-then", then, "--installer-size", "2000000", "--installer-pause",
                     "300", "--app-query", "click=cmd-install-update"});
  const auto downloads = [&service] {
    auto releases = service_json(service, "/__release-record");
    return releases ? (*releases)["downloadRequests"].get<int>() : -1;
  };
  Shell shell(home_, service.base_url());
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(eventually([&] { return downloads() == 1; }, 60s)) << shell.error_output();
  HeldUiThread ui(shell.pid());
  ASSERT_TRUE(ui.hold()) << "the shell's UI thread could not be held";

  // The install worker finishes the download and starts the installer; the shell cannot end.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, 60s));
  EXPECT_EQ(read_file(out), "free\n") << "the installer found the session still taken";
  EXPECT_TRUE(eventually([&] {
    return challenges(service) == 2 && reports(service, "load").size() == 2;
  })) << "the client the installer started did not become the session's client";
  EXPECT_TRUE(running(shell.pid())) << "the ending client was gone: nothing was shown";

  ui.let_go();
  EXPECT_EQ(shell.exit_status(), 0) << shell.error_output();
  // Offered the same update, whose installer now starts nothing, the next client ends by itself.
  EXPECT_TRUE(eventually([&] { return processes_marked("HOME=" + home_.string()).empty(); }, 60s))
      << "the next client did not end";
}

}  // namespace
}  // namespace corvantis
