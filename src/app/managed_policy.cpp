#include "app/managed_policy.h"

#include <cstdio>

#include "net/json_value.h"
#include "updater/update_policy.h"

namespace corvantis {
namespace {

// A switch as administrators write it: 1 or 0, true or false.
std::expected<bool, std::string> read_switch(const JsonValue& value, std::string_view name) {
  if (const auto* flag = std::get_if<bool>(&value.data)) return *flag;
  if (const auto* number = std::get_if<JsonNumber>(&value.data)) {
    if (number->text == "1") return true;
    if (number->text == "0") return false;
  }
  return std::unexpected(std::string(name) + " must be 1 or 0 (or true or false)");
}

}  // namespace

std::expected<ManagedPolicy, std::string> parse_policy_file(std::string_view text) {
  auto root = parse_json_value(text);
  if (!root) return std::unexpected(root.error().description);
  const JsonValue* policies = root->member("policies");
  if (root->as_object() == nullptr || policies == nullptr || policies->as_object() == nullptr) {
    return std::unexpected(std::string("the file must hold an object with a \"policies\" object"));
  }
  ManagedPolicy policy;
  for (const auto& [name, value] : *policies->as_object()) {
    if (name == "ProxyMode") {
      const std::string* mode = value.as_string();
      if (mode != nullptr && *mode == "system") {
        policy.network.proxy_mode = ProxyMode::system;
      } else if (mode != nullptr && *mode == "direct") {
        policy.network.proxy_mode = ProxyMode::direct;
      } else {
        return std::unexpected(std::string("ProxyMode must be \"system\" or \"direct\""));
      }
    } else if (name == "TrustSystemRoots") {
      auto on = read_switch(value, name);
      if (!on) return std::unexpected(std::move(on.error()));
      policy.network.trust_system_roots = *on;
    } else if (name == "DisableSelfUpdate") {
      auto on = read_switch(value, name);
      if (!on) return std::unexpected(std::move(on.error()));
      policy.disable_self_update = *on;
    } else {
      return std::unexpected("unknown policy \"" + name + "\"");
    }
  }
  return policy;
}

void apply_managed_policy(std::FILE* errors) {
  auto policy = read_managed_policy();
  if (!policy) {
    std::fprintf(errors, "Error: the administrator's policy is not applied: %s\n",
                 policy.error().c_str());
    std::fflush(errors);
    policy = ManagedPolicy{};
  }
  set_network_policy(policy->network);
  if (policy->disable_self_update) turn_self_update_off();
}

}  // namespace corvantis
