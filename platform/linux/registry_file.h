// The registry on Linux: each hive one text file in the .reg export format,
// read and written whole under a file lock, replaced atomically.

#ifndef PLENDA_PLATFORM_LINUX_REGISTRY_FILE_H_
#define PLENDA_PLATFORM_LINUX_REGISTRY_FILE_H_

#include <map>
#include <string>
#include <utility>

#include "platform/registry.h"

namespace plenda::linux_platform {

// One key: its values and subkeys, found by lower-cased name, keeping the
// names as they were written.
struct RegNode {
  std::string name;
  std::map<std::string, std::pair<std::string, RegValue>> values;
  std::map<std::string, RegNode> children;
};

// The .reg text of a hive whose root key is named `root` (HKEY_…).
std::string format_hive(const RegNode& hive, const std::string& root);
// Parses a hive; a damaged text is an error naming `file` and the line.
Result<RegNode> parse_hive(const std::string& text, const std::string& root, const std::string& file);

// The hive files: HKCU in $XDG_CONFIG_HOME/plenda/registry (~/.config when
// unset), HKLM in $PLENDA_SYSTEM_DIR/registry (/var/lib/plenda when unset).
std::string hive_file(Hive hive);

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_REGISTRY_FILE_H_
