#pragma once
// One engine profile per data folder, shared by every web view that names that folder.
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "platform/gtk/gobject_ptr.h"

namespace corvantis::gtk {

class WebContexts {
 public:
  std::expected<WebKitWebContext*, std::string> get(const std::filesystem::path& data_dir);

 private:
  std::map<std::filesystem::path, GObjectPtr<WebKitWebContext>> contexts_;
};

}  // namespace corvantis::gtk
