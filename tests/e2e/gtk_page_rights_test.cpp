// What documents of the pages the shell shows may do, judged by who they really are, in the real
// engine under Xvfb with pages over real TLS (see gtk_backend_fixture.h) and the shell's own rules
// (page bridge, clipboard grant, download rule): a sandboxed frame of the service's address speaks
// for nobody; only the service's documents read the clipboard; only the service's downloads are
// saved, each in a new file of the Downloads folder, and nothing else is written anywhere.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/downloads.h"
#include "app/main_webview.h"
#include "bridge/page_bridge.h"
#include "gtk_backend_fixture.h"
#include "platform/gtk/linux_system.h"

namespace corvantis {
namespace {

namespace fs = std::filesystem;
using namespace gtk_e2e;

// The events the main web view's IPC handler posts for this message.
std::size_t posted_for(const Message& message, const std::string& trusted_origin) {
  EventLoop loop;
  handle_main_ipc(loop.proxy(), trusted_origin, SourceDocument{message.source, message.origin},
                  message.text);
  std::size_t posted = 0;
  loop.drain([&](AppEvent&&) {
    ++posted;
    return true;
  });
  return posted;
}

TEST_F(GtkBackend, SandboxedFramesOfTheServicesAddressSpeakForNobody) {
  PageServer server;
  const std::string trusted = server.origin();
  // Each document asks for the overlay, then says who it is.
  const auto speak = [](const std::string& name) {
    return "<script>ipc.postMessage('corvantis:open-overlay');ipc.postMessage('from:" + name +
           "');</script>";
  };
  server.add("child", speak("child"));
  // It also claims the service's origin every way a page can, in its own script world.
  server.add("sandboxed", R"(<script>
try { Object.defineProperty(self, "origin", { get: () => ")" +
                              trusted + R"(" }); } catch (e) {}
try { Object.defineProperty(Window.prototype, "origin", { get: () => ")" +
                              trusted + R"(" }); } catch (e) {}
</script>)" + speak("sandboxed"));
  server.add("csp-sandboxed", speak("csp-sandboxed"),
             {{"Content-Security-Policy", "sandbox allow-scripts"}});
  server.add("same-origin-sandbox", speak("same-origin-sandbox"));
  // A frame inside a sandboxed one is sandboxed too, whatever its own address.
  server.add("nested-parent", "<iframe src='" + server.url("nested") + "'></iframe>");
  server.add("nested", speak("nested"));
  server.add("host", "<!doctype html><body>" + speak("host") + "<iframe src='" +
                         server.url("child") + "'></iframe><iframe sandbox='allow-scripts' src='" +
                         server.url("sandboxed") + "'></iframe><iframe src='" +
                         server.url("csp-sandboxed") +
                         "'></iframe><iframe sandbox='allow-scripts allow-same-origin' src='" +
                         server.url("same-origin-sandbox") +
                         "'></iframe><iframe sandbox='allow-scripts' src='" +
                         server.url("nested-parent") + "'></iframe></body>");
  open({InitialUrl{server.url("host")}, {}, {}});
  const std::vector<std::string> names = {
      "host", "child", "sandboxed", "csp-sandboxed", "same-origin-sandbox", "nested"};
  ASSERT_TRUE(run_until([&] {
    return std::ranges::all_of(names,
                               [&](const auto& name) { return seen_.got_ipc("from:" + name); });
  }));

  // Who each document is, as the engine says, and what its command did.
  std::map<std::string, std::string> origins;
  std::map<std::string, std::size_t> posted;
  for (const Message& message : seen_.ipc) {
    if (message.text != "corvantis:open-overlay") continue;
    const std::string name = message.source.substr(message.source.rfind('/') + 1);
    origins[name] = message.origin.value_or("(none)");
    posted[name] += posted_for(message, trusted);
  }
  const std::map<std::string, std::string> expected_origins = {{"host", trusted},
                                                               {"child", trusted},
                                                               {"sandboxed", "null"},
                                                               {"csp-sandboxed", "null"},
                                                               {"same-origin-sandbox", trusted},
                                                               {"nested", "null"}};
  EXPECT_EQ(origins, expected_origins);
  const std::map<std::string, std::size_t> expected_posted = {{"host", 1},
                                                              {"child", 1},
                                                              {"sandboxed", 0},
                                                              {"csp-sandboxed", 0},
                                                              {"same-origin-sandbox", 1},
                                                              {"nested", 0}};
  EXPECT_EQ(posted, expected_posted);
}

TEST_F(GtkBackend, ClipboardReadsAreGrantedToTheServicesDocumentsOnly) {
  PageServer server;
  const std::string trusted = server.origin();
  // A button filling the document: a real click in it is that document's user gesture.
  const auto reader = [](const std::string& name, const std::string& style) {
    return R"html(<!doctype html><body style="margin:0">
<button style=")html" +
           style + R"html(" onclick="navigator.clipboard.readText().then(
  t => ipc.postMessage('result:)html" +
           name + R"html(:read:' + t), e => ipc.postMessage('result:)html" + name +
           R"html(:refused:' + e.name))">read</button>
<script>ipc.postMessage("ready:)html" +
           name + R"html(")</script>)html";
  };
  const std::string fill = "position:absolute;left:0;top:0;width:100%;height:100%";
  server.add("foreign", reader("foreign", fill));
  server.add("sandboxed", reader("sandboxed", fill));
  server.add("csp-sandboxed", reader("csp-sandboxed", fill),
             {{"Content-Security-Policy", "sandbox allow-scripts"}});
  const auto frame = [](int top, const std::string& attributes, const std::string& url) {
    return "<iframe " + attributes + " style='position:absolute;left:0;top:" + std::to_string(top) +
           "px;width:300px;height:100px;border:0' src='" + url + "'></iframe>";
  };
  server.add("top", reader("top", "position:absolute;left:0;top:0;width:300px;height:100px") +
                        frame(150, "", server.url("foreign", true)) +
                        frame(300, "sandbox='allow-scripts'", server.url("sandboxed")) +
                        frame(450, "", server.url("csp-sandboxed")));
  clipboard_ = [trusted](const SourceDocument& requester) {
    return allow_clipboard_read(trusted, requester);
  };
  open({InitialUrl{server.url("top")}, {}, {}});
  ASSERT_TRUE(run_until([&] {
    return seen_.got_ipc("ready:top") && seen_.got_ipc("ready:foreign") &&
           seen_.got_ipc("ready:sandboxed") && seen_.got_ipc("ready:csp-sandboxed");
  }));
  // Text another application put on the clipboard: reading it needs the user's permission.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied elsewhere", -1);
  window_->focus();

  // A foreign frame first, then the service's page, then the service's address sandboxed: a
  // grant to one document is no grant to the next.
  const struct {
    const char* name;
    int y;
    const char* result;
  } clicks[] = {
      {"foreign", 200, "refused:NotAllowedError"},
      {"top", 50, "read:copied elsewhere"},
      {"sandboxed", 350, "refused:NotAllowedError"},
      {"csp-sandboxed", 500, "refused:NotAllowedError"},
  };
  for (const auto& click : clicks) {
    const std::string prefix = std::string("result:") + click.name + ":";
    const std::string command = "xdotool mousemove 150 " + std::to_string(click.y) + " click 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(run_until([&] {
      return std::ranges::any_of(seen_.ipc,
                                 [&](const Message& m) { return m.text.starts_with(prefix); });
    })) << click.name;
    const auto result = std::ranges::find_if(
        seen_.ipc, [&](const Message& m) { return m.text.starts_with(prefix); });
    EXPECT_EQ(result->text, prefix + click.result);
  }
  // The handler heard of each request with the document that made it.
  std::vector<std::pair<std::string, std::string>> asked;
  for (const SourceDocument& requester : seen_.clipboard_reads) {
    asked.emplace_back(requester.url, requester.origin.value_or("(none)"));
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {server.url("foreign", true), server.origin(true)},
                       {server.url("top"), trusted},
                       {server.url("sandboxed"), "null"},
                       {server.url("csp-sandboxed"), "null"}}));
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every file under `folder` whose name or content holds `mark`.
std::vector<fs::path> files_with(const fs::path& folder, const std::string& mark) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    const bool named = it->path().filename().string().find(mark) != std::string::npos;
    const bool holds =
        it->file_size(error) < (4u << 20) && file_text(it->path()).find(mark) != std::string::npos;
    if (named || holds) found.push_back(it->path());
  }
  return found;
}

TEST_F(GtkBackend, OnlyTheServicesDownloadsAreSavedEachInANewFileOfDownloads) {
  PageServer server;
  const std::string trusted = server.origin();
  auto system = make_linux_system();
  const fs::path downloads = run_home() / "Downloads";
  EXPECT_EQ(system->downloads_dir(), downloads);
  download_ = [&](const DownloadRequest& download) {
    return decide_download(*system, trusted, download);
  };
  download_ended_ = [&](const fs::path& file, bool saved) {
    on_download_ended(*system, file, saved);
  };
  const auto asked = [&](const std::string& url) {
    return std::ranges::any_of(seen_.downloads, [&](const auto& d) { return d.url == url; });
  };
  const auto ended = [&](const fs::path& file) {
    return std::ranges::any_of(seen_.download_ends, [&](const auto& e) { return e.file == file; });
  };

  // A frame of another site inside the service's page serves an attachment, unasked.
  const std::string mark = "intruder" + std::to_string(::getpid());
  const std::string intruder =
      server.origin(true) + "/attachment/intruder?as=" + mark + ".txt&body=" + mark;
  server.add("main", "<!doctype html><body><iframe src='" + intruder +
                         "'></iframe><script>ipc.postMessage('main')</script></body>");
  open({InitialUrl{server.url("main")}, {}, {}});
  EXPECT_TRUE(run_until([&] { return seen_.got_ipc("main") && asked(intruder); }));

  // The service's own, one after the other under the same name, through a frame of its own.
  const auto fetch = [&](const std::string& body) {
    web_view_->evaluate_script(
        "(() => { const f = document.createElement('iframe');"
        "f.src = '/attachment/report?as=report.txt&body=" +
        body + "'; document.body.appendChild(f); })()");
  };
  fetch("report-1");
  EXPECT_TRUE(run_until([&] { return ended(downloads / "report.txt"); }));
  fetch("report-2");
  EXPECT_TRUE(run_until([&] { return ended(downloads / "report (1).txt"); }));
  // A file the service's page made (a blob of its origin) with a name that would hide it; then a
  // data: URL, of no origin at all. One at a time: a page's second link replaces its first.
  const auto save = [&](const std::string& href, const std::string& name) {
    web_view_->evaluate_script("(() => { const a = document.createElement('a'); a.href = " + href +
                               "; a.download = '" + name +
                               "'; document.body.appendChild(a); a.click(); })()");
  };
  save("URL.createObjectURL(new Blob(['made by the page']))", "../.profile");
  EXPECT_TRUE(run_until([&] { return ended(downloads / "profile"); }));
  save("'data:text/plain,data-bytes'", "data.txt");
  EXPECT_TRUE(run_until([&] { return asked("data:text/plain,data-bytes"); }));

  std::vector<std::string> names;
  if (fs::exists(downloads)) {
    for (const auto& entry : fs::directory_iterator(downloads)) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"profile", "report (1).txt", "report.txt"}));
  EXPECT_EQ(file_text(downloads / "report.txt"), "report-1");
  EXPECT_EQ(file_text(downloads / "report (1).txt"), "report-2");
  EXPECT_EQ(file_text(downloads / "profile"), "made by the page");
  for (const auto& end : seen_.download_ends) EXPECT_TRUE(end.saved) << end.file;
  // The intruder's bytes reached the engine (the server sent them) and were written nowhere.
  EXPECT_TRUE(std::ranges::any_of(server.served(), [&](const std::string& path) {
    return path.find(mark) != std::string::npos;
  }));
  EXPECT_EQ(files_with(run_home(), mark), std::vector<fs::path>{});
}

// What the engine writes beside a download's file (`<name>.wkdownload`, an older one moved aside
// as `….wkdownload~`) never reaches what is already in the Downloads folder: not a file there under
// those names, not a link planted there to a private file. A transfer cut halfway leaves nothing.
TEST_F(GtkBackend, ADownloadWritesNothingButItsOwnFile) {
  PageServer server;
  const std::string trusted = server.origin();
  auto system = make_linux_system();
  const fs::path downloads = run_home() / "Downloads";
  fs::create_directories(downloads);
  const fs::path secret = run_home() / "secret.txt";
  write_text(secret, "the user's secret");
  fs::remove(downloads / "notes.txt.wkdownload");
  fs::create_symlink(secret, downloads / "notes.txt.wkdownload");
  write_text(downloads / "notes.txt.wkdownload~", "kept by the user");
  download_ = [&](const DownloadRequest& download) {
    return decide_download(*system, trusted, download);
  };
  download_ended_ = [&](const fs::path& file, bool saved) {
    on_download_ended(*system, file, saved);
  };
  const auto ended = [&](const fs::path& file) {
    return std::ranges::any_of(seen_.download_ends, [&](const auto& e) { return e.file == file; });
  };
  server.add("main", "<!doctype html><body><script>ipc.postMessage('main')</script></body>");
  open({InitialUrl{server.url("main")}, {}, {}});
  ASSERT_TRUE(run_until([&] { return seen_.got_ipc("main"); }));
  const auto fetch = [&](const std::string& query) {
    web_view_->evaluate_script(
        "(() => { const f = document.createElement('iframe');"
        "f.src = '/attachment/file?" +
        query + "'; document.body.appendChild(f); })()");
  };
  fetch("as=notes.txt&body=downloaded-notes");
  EXPECT_TRUE(run_until([&] { return ended(downloads / "notes.txt"); }));
  fetch("as=cut.txt&body=half-of-it&cut=1");
  EXPECT_TRUE(run_until([&] { return ended(downloads / "cut.txt"); }));

  EXPECT_EQ(file_text(downloads / "notes.txt"), "downloaded-notes");
  EXPECT_EQ(file_text(secret), "the user's secret");
  ASSERT_TRUE(fs::is_symlink(downloads / "notes.txt.wkdownload"));
  EXPECT_EQ(fs::read_symlink(downloads / "notes.txt.wkdownload"), secret);
  EXPECT_EQ(file_text(downloads / "notes.txt.wkdownload~"), "kept by the user");
  EXPECT_FALSE(fs::exists(downloads / "cut.txt"));
  for (const auto& end : seen_.download_ends) {
    EXPECT_EQ(end.saved, end.file.filename() == "notes.txt") << end.file;
  }
  for (const auto& entry : fs::directory_iterator(downloads)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".") || name.starts_with("cut")) << "left behind: " << name;
  }
}

// The first message whose text starts with `prefix`, or null.
const Message* first_starting(const std::vector<Message>& ipc, const std::string& prefix) {
  const auto found =
      std::ranges::find_if(ipc, [&](const Message& m) { return m.text.starts_with(prefix); });
  return found != ipc.end() ? &*found : nullptr;
}

// The documents the clipboard handler was asked about, in order, as (URL, origin).
std::vector<std::pair<std::string, std::string>> requesters(const Seen& seen) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const SourceDocument& requester : seen.clipboard_reads) {
    found.emplace_back(requester.url, requester.origin.value_or("(none)"));
  }
  return found;
}

// A page's own code may replace the functions that read the clipboard, as in any browser: a
// polyfill's or an editor's plain assignment in strict code goes through, and the page's function
// is what its code then calls. A read still reaches the handler with the document that made it,
// however the page got at the engine's function: through the one it saved, or through a frame it
// has just made (whose own guard names that frame).
TEST_F(GtkBackend, PagesMayReplaceTheClipboardFunctionsAndTheirReadsAreStillNamed) {
  PageServer server;
  const std::string trusted = server.origin();
  // What each property is like (the guarded ones and, for comparison, functions of the same
  // interfaces nobody guards): its kind, attributes, function name and whether its text is the
  // engine's "[native code]". Then strict code replaces the guarded ones, by assignment and by
  // redefinition, and says whether that threw.
  const std::string replace = R"js(
'use strict';
const calls = [];
const attributes = (owner, name) => {
  const d = Object.getOwnPropertyDescriptor(owner, name);
  return name + '=' + [typeof d.value, d.writable, d.enumerable, d.configurable,
    d.value.name === name, /\[native code\]/.test(Function.prototype.toString.call(d.value))].join();
};
ipc.postMessage('attributes:' + [attributes(Clipboard.prototype, 'read'),
  attributes(Clipboard.prototype, 'readText'), attributes(Document.prototype, 'execCommand'),
  attributes(Clipboard.prototype, 'write'), attributes(Clipboard.prototype, 'writeText'),
  attributes(Document.prototype, 'queryCommandEnabled')].join(' '));
try {
  const readText = Clipboard.prototype.readText;
  Clipboard.prototype.readText = function () {
    calls.push('readText');
    return readText.apply(this, arguments);
  };
  const execCommand = document.execCommand;
  document.execCommand = function (command) {
    calls.push('execCommand(' + command + ')');
    return execCommand.apply(this, arguments);
  };
  const read = Clipboard.prototype.read;
  Object.defineProperty(Clipboard.prototype, 'read', { value: function () {
    calls.push('read');
    return read.apply(this, arguments);
  } });
  ipc.postMessage('replaced:' + (Clipboard.prototype.readText !== readText) + ','
    + (document.execCommand !== execCommand) + ',' + (Clipboard.prototype.read !== read));
} catch (e) {
  ipc.postMessage('replaced:threw ' + e.name + ': ' + e.message);
}
const said = (name, text) => ipc.postMessage('result:' + name + ':' + calls.splice(0).join('+')
  + ':' + text);
)js";
  const auto button = [](const std::string& name, int left, int top, const std::string& action) {
    return "<button id='" + name + "' style='position:absolute;left:" + std::to_string(left) +
           "px;top:" + std::to_string(top) + "px;width:150px;height:100px'>" + name +
           "</button><script>document.getElementById('" + name + "').onclick = () => {" + action +
           "};</script>";
  };
  // Reads the text with `read`, and tells the test what came of it as `name`.
  const auto reading = [](const std::string& name, const std::string& read) {
    return read + ".then(t => said('" + name + "', 'read ' + t), e => said('" + name +
           "', 'refused ' + e.name));";
  };
  // The service's page: an editing command in its editor, and the two reads, all through its own
  // functions.
  server.add(
      "top",
      "<!doctype html><body style='margin:0'><script>" + replace + "</script>" +
          button("type", 0, 0,
                 "const edit = document.getElementById('edit'); edit.focus();"
                 "const done = document.execCommand('insertText', false, 'typed');"
                 "said('type', done + ' ' + edit.textContent);") +
          button("read", 150, 0, reading("read", "navigator.clipboard.readText()")) +
          button("items", 300, 0,
                 reading("items",
                         "navigator.clipboard.read().then(items => items[0].getType('text/plain'))"
                         ".then(blob => blob.text())")) +
          "<div id='edit' contenteditable style='position:absolute;left:0;top:120px;"
          "width:300px;height:40px'></div><iframe style='position:absolute;left:0;top:200px;"
          "width:300px;height:100px;border:0' src='" +
          server.url("foreign", true) + "'></iframe><script>ipc.postMessage('ready:top')</script>");
  // A frame of another site: its own replacement, and the function of a frame it makes at once.
  server.add(
      "foreign",
      "<!doctype html><body style='margin:0'><script>" + replace + "</script>" +
          button("own", 0, 0, reading("own", "navigator.clipboard.readText()")) +
          button("fresh", 150, 0,
                 "const f = document.createElement('iframe'); document.body.appendChild(f);" +
                     reading("fresh",
                             "f.contentWindow.Clipboard.prototype.readText.call("
                             "navigator.clipboard)")) +
          "<script>ipc.postMessage('ready:foreign')</script>");
  clipboard_ = [trusted](const SourceDocument& requester) {
    return allow_clipboard_read(trusted, requester);
  };
  open({InitialUrl{server.url("top")}, {}, {}});
  ASSERT_TRUE(
      run_until([&] { return seen_.got_ipc("ready:top") && seen_.got_ipc("ready:foreign"); }));

  // As in a plain browser: the engine's functions, named as they are, in data properties that
  // are writable, enumerable and configurable, like the functions of the same interfaces that
  // read nothing; and the page's replacements took.
  std::string plain = "attributes:";
  for (const char* name :
       {"read", "readText", "execCommand", "write", "writeText", "queryCommandEnabled"}) {
    plain +=
        std::string(plain.size() > 11 ? " " : "") + name + "=function,true,true,true,true,true";
  }
  std::vector<std::string> said;
  for (const Message& message : seen_.ipc) {
    if (message.text.starts_with("attributes:") || message.text.starts_with("replaced:")) {
      said.push_back(message.text);
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{plain, "replaced:true,true,true", plain,
                                            "replaced:true,true,true"}));

  // Text another application put on the clipboard: reading it needs the user's permission.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied elsewhere", -1);
  window_->focus();
  const struct {
    const char* name;
    int x;
    int y;
    const char* result;
  } clicks[] = {
      {"type", 75, 50, "execCommand(insertText):true typed"},
      {"read", 225, 50, "readText:read copied elsewhere"},
      {"items", 375, 50, "read:read copied elsewhere"},
      {"own", 75, 250, "readText:refused NotAllowedError"},
      {"fresh", 225, 250, ":refused NotAllowedError"},
  };
  for (const auto& click : clicks) {
    const std::string prefix = std::string("result:") + click.name + ":";
    const std::string command =
        "xdotool mousemove " + std::to_string(click.x) + " " + std::to_string(click.y) + " click 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(run_until([&] { return first_starting(seen_.ipc, prefix) != nullptr; }))
        << click.name;
    EXPECT_EQ(first_starting(seen_.ipc, prefix)->text, prefix + click.result);
  }
  // Each read asked the handler once, naming the document whose function the engine ran.
  EXPECT_EQ(requesters(seen_), (std::vector<std::pair<std::string, std::string>>{
                                   {server.url("top"), trusted},
                                   {server.url("top"), trusted},
                                   {server.url("foreign", true), server.origin(true)},
                                   {"about:blank", server.origin(true)}}));
}

// A page whose button pastes into its editable box and reports what it got; it says `ready`
// once loaded.
std::string paste_page(const std::string& ready) {
  return R"html(<!doctype html><body style="margin:0">
<div id="edit" contenteditable style="position:absolute;left:0;top:0;width:300px;height:40px"></div>
<button style="position:absolute;left:0;top:50px;width:300px;height:50px" onclick="
const edit = document.getElementById('edit'); edit.focus(); getSelection().selectAllChildren(edit);
const done = document.execCommand('paste');
ipc.postMessage('pasted:' + done + ':' + edit.textContent); edit.textContent = '';">paste</button>
<script>ipc.postMessage(')html" +
         ready + "')</script>";
}

// The engine's request to paste can reach the handler ahead of the name of the document that
// made it (it is a synchronous message; see the web process extension). A frame of another site
// that pastes right after the service's page has run an editing command (which asked for
// nothing) is never taken for the service's page, however its request and its name arrive.
TEST_F(GtkBackend, AForeignPasteAfterTheServicesEditingCommandIsNotTheServices) {
  PageServer server;
  const std::string trusted = server.origin();
  server.add("foreign", paste_page("ready:foreign"));
  server.add("top",
             "<!doctype html><body style='margin:0'><div id='notes' contenteditable>notes</div>"
             "<iframe style='position:absolute;left:0;top:100px;width:300px;height:100px;"
             "border:0' src='" +
                 server.url("foreign", true) +
                 "'></iframe><script>ipc.postMessage('ready:top')</script>");
  clipboard_ = [trusted](const SourceDocument& requester) {
    return allow_clipboard_read(trusted, requester);
  };
  open({InitialUrl{server.url("top")}, {}, {}});
  ASSERT_TRUE(
      run_until([&] { return seen_.got_ipc("ready:top") && seen_.got_ipc("ready:foreign"); }));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "secret", -1);
  window_->focus();

  // Before each paste the service's page runs an editing command, and says so afterwards: the
  // handler has heard all the page's calls had to say by the time it hears that. The request
  // overtook its name in about a third of the pastes here.
  constexpr int ROUNDS = 12;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const std::string edited = "edited:" + std::to_string(round);
    web_view_->evaluate_script(
        "(() => { getSelection().selectAllChildren(document.getElementById('notes'));"
        "document.execCommand('bold'); ipc.postMessage('" +
        edited + "'); })()");
    ASSERT_TRUE(run_until([&] { return seen_.got_ipc(edited); }));
    const std::size_t before = seen_.ipc.size();
    ASSERT_EQ(std::system("xdotool mousemove 150 175 click 1"), 0);
    ASSERT_TRUE(run_until([&] {
      return std::any_of(seen_.ipc.begin() + static_cast<std::ptrdiff_t>(before), seen_.ipc.end(),
                         [](const Message& m) { return m.text.starts_with("pasted:"); });
    }));
    EXPECT_EQ(seen_.ipc.back().text, "pasted:false:");
  }
  // Each paste asked; none of them as the service's page.
  EXPECT_EQ(seen_.clipboard_reads.size(), std::size_t(ROUNDS));
  for (const SourceDocument& requester : seen_.clipboard_reads) {
    EXPECT_NE(requester.url, server.url("top"));
    EXPECT_FALSE(allow_clipboard_read(trusted, requester)) << requester.url;
  }
}

// The service's own paste, each time: its request may arrive ahead of the name its call sent,
// and is decided only once that name is in (before, a third of these pastes were refused).
TEST_F(GtkBackend, TheServicesOwnPasteIsGrantedEveryTime) {
  PageServer server;
  const std::string trusted = server.origin();
  server.add("top", paste_page("ready:top"));
  clipboard_ = [trusted](const SourceDocument& requester) {
    return allow_clipboard_read(trusted, requester);
  };
  open({InitialUrl{server.url("top")}, {}, {}});
  ASSERT_TRUE(run_until([&] { return seen_.got_ipc("ready:top"); }));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied", -1);
  window_->focus();
  constexpr int ROUNDS = 12;
  int granted = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::size_t before = seen_.ipc.size();
    ASSERT_EQ(std::system("xdotool mousemove 150 75 click 1"), 0);
    ASSERT_TRUE(run_until([&] {
      return std::any_of(seen_.ipc.begin() + static_cast<std::ptrdiff_t>(before), seen_.ipc.end(),
                         [](const Message& m) { return m.text.starts_with("pasted:"); });
    }));
    if (seen_.ipc.back().text == "pasted:true:copied") ++granted;
  }
  EXPECT_EQ(granted, ROUNDS);
  for (const SourceDocument& requester : seen_.clipboard_reads) {
    EXPECT_EQ(requester.url, server.url("top"));
  }
}

}  // namespace
}  // namespace corvantis

namespace corvantis {
namespace {

using namespace gtk_e2e;

// A page that keeps the bridge of a frame it then removes, and calls it later (postMessage, and
// the clipboard guard through execCommand): the binding names nobody and does nothing, and the
// web process goes on (it crashed, and the page with it).
TEST_F(GtkBackend, ABridgeKeptPastItsFrameDoesNothing) {
  PageServer server;
  server.add("child", "<!doctype html><body>child</body>");
  server.add("host", R"(<!doctype html><body><script>
const frame = document.createElement("iframe");
frame.src = ")" + server.url("child") +
                         R"(";
frame.onload = () => {
  const post = frame.contentWindow.ipc.postMessage;
  const doc = frame.contentDocument;
  const exec = doc.execCommand;
  frame.remove();
  setTimeout(() => {
    try { post("stale"); } catch (e) {}
    try { exec.call(doc, "bold"); } catch (e) {}
    setTimeout(() => ipc.postMessage("still here"), 200);
  }, 200);
};
document.body.appendChild(frame);
</script></body>)");
  open({InitialUrl{server.url("host")}, {}, {}});
  ASSERT_TRUE(run_until([&] { return seen_.got_ipc("still here"); }));
  EXPECT_FALSE(seen_.got_ipc("stale"));
}

}  // namespace
}  // namespace corvantis
