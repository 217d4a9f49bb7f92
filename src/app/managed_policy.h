#pragma once
// What the machine's administrator decided for the client, read once at start:
// - Windows: values under HKLM\SOFTWARE\Policies\Corvantis, then HKCU\Software\Policies\Corvantis
//   (a machine's value wins): `ProxyMode` (REG_SZ "system" or "direct"), `TrustSystemRoots`
//   (DWORD 1); `DisableSelfUpdate` is read by the release check itself.
// - Linux: the JSON file POLICY_FILE, browsers' way: {"policies": {"ProxyMode": "direct",
//   "TrustSystemRoots": 1, "DisableSelfUpdate": 1}}.
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "net/network_policy.h"

namespace corvantis {

inline constexpr std::string_view POLICY_FILE = "/etc/corvantis/policies/policies.json";

struct ManagedPolicy {
  NetworkPolicy network;
  bool disable_self_update = false;
};

// The policy a policy file's text gives, or why the file cannot be taken ("ProxyMode must be
// \"system\" or \"direct\"", the JSON reader's description…). Names the client does not know are
// faults too: a misspelt policy must not pass for an applied one.
std::expected<ManagedPolicy, std::string> parse_policy_file(std::string_view text);

// The machine's policy; a policy that cannot be read is a fault, and the caller keeps the
// defaults. No policy at all is the defaults.
std::expected<ManagedPolicy, std::string> read_managed_policy();

// Reads the policy, puts it in force for the process's requests and, when it cannot be taken,
// writes one "Error: …" line to `errors` and keeps the defaults. Before any request is made.
void apply_managed_policy(std::FILE* errors);

}  // namespace corvantis
