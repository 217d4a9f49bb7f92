#pragma once
// The release feed and the installer download, standing in for the release API and its file host
// so that the self-update can be exercised end to end on this machine.
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace devservice {

struct ReleaseOptions {
  std::string tag = "v0.2.0";
  // normal | odd-order | no-exe | missing-digest-first | uppercase-digest | sha512
  std::string assets = "normal";
  std::optional<int> status;
  bool gzip = false;
  int redirects = 0;
  bool huge = false;
  std::size_t huge_size = std::size_t{64} << 20;  // the huge feed's exact size in bytes
  int delay_ms = 0;  // the feed (the API's and the copy's) answers after this long
  // The feed's body stops after this many bytes and nothing more comes (the connection held).
  std::optional<std::size_t> stall_after;
  std::optional<std::string> body;
  // How the release is signed (see SIGNATURE_MODES): "good" with the first trusted key.
  std::string signature = "good";
  // The static copy of the feed (see COPY_MODES): "same" as the API's answer, "none" (404),
  // "broken" (500), "older" (a release before the client's), "forged" (a newer tag that the
  // release's signature does not cover).
  std::string copy = "same";
  // Feed requests to the API allowed per client address and hour, as GitHub allows 60; past
  // them a 403 with GitHub's rate-limit headers. 0: no limit.
  int feed_limit = 0;

  std::optional<std::string> installer_record;  // where the installer writes how it was started
  std::optional<std::string> installer_then;    // a shell command the installer script runs last
  std::optional<std::string> installer_file;    // serve this file's bytes as the installer
  std::size_t installer_size = 0;               // 0: the script's own size
  bool installer_truncated = false;
  bool installer_short = false;
  bool installer_wrong_digest = false;
  bool installer_slow = false;
  int installer_pause_ms = 20;  // between the slow installer's pieces
  bool installer_no_length = false;
  bool installer_gzip = false;
  bool installer_not_executable = false;
};

// Takes the release switches out of argv (compacting it and lowering argc) so that the rest can
// go to parse_options; a one-line description of what is wrong otherwise.
std::expected<ReleaseOptions, std::string> take_release_options(int& argc, char** argv);

extern const char* const RELEASE_USAGE;

// The installer the service hands out: a shell script that records its arguments to `record`
// (when given), runs the line `then` (when given) and exits 0, padded with comment lines to
// `size` bytes when that is larger.
std::string installer_script(const std::optional<std::string>& record,
                             const std::optional<std::string>& then, std::size_t size);

class ReleaseRoutes {
 public:
  // `cert_dir` holds the release signing keys made beside the test CA.
  ReleaseRoutes(ReleaseOptions options, const std::string& cert_dir);
  void install(httplib::Server& server);

 private:
  void feed(const httplib::Request& request, httplib::Response& response);
  void copy(const httplib::Request& request, httplib::Response& response);
  // False (and the 403 written) when the address has spent its hour's budget.
  bool within_limit(const httplib::Request& request, httplib::Response& response);
  void feed_hop(const httplib::Request& request, httplib::Response& response);
  void serve_feed(const httplib::Request& request, httplib::Response& response);
  void serve_huge(httplib::Response& response);
  void download(httplib::Response& response);
  std::string feed_json(const std::string& host, const std::string& tag) const;
  std::string record_json() const;

  ReleaseOptions options_;
  std::shared_ptr<const std::string> installer_;
  std::string installer_sha256_;
  std::string published_sha256_;
  std::string installer_name_;
  std::string signature_;  // DER; empty when the release carries none

  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> huge_gzip_;  // made on first use
  std::shared_ptr<const std::string> installer_gzip_;
  std::atomic<std::size_t> feed_requests_{0};  // the API's and the copy's
  std::atomic<std::size_t> api_requests_{0};
  std::atomic<std::size_t> copy_requests_{0};
  std::atomic<std::size_t> limited_requests_{0};  // API requests refused past the limit
  struct Budget {
    std::int64_t window_end = 0;  // Unix seconds
    int used = 0;
  };
  std::map<std::string, Budget> budgets_;  // by client address, under mutex_
  std::atomic<std::size_t> download_requests_{0};
  std::atomic<std::size_t> signature_requests_{0};
  std::shared_ptr<std::atomic<std::size_t>> huge_bytes_sent_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace devservice
