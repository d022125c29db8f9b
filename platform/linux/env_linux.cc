#include <cstdlib>

#include "base/utf8.h"
#include "platform/env.h"
#include "platform/user_dirs.h"

namespace plenda {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

char path_separator() { return '/'; }

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(right);
  return out;
}

namespace {

// An XDG base folder: the variable when it holds an absolute path; an empty
// or relative value counts as unset, as the XDG rules say.
std::optional<std::string> xdg_dir(const char* name) {
  auto dir = env_text(name);
  if (!dir || dir->empty() || dir->front() != '/') return std::nullopt;
  return dir;
}

}  // namespace

// LOCALAPPDATA keeps its Windows meaning when a user sets it; otherwise the
// XDG data folder stands in for it.
std::string local_app_data_dir() {
  if (auto dir = env_text("LOCALAPPDATA")) return *dir;
  if (auto dir = xdg_dir("XDG_DATA_HOME")) return *dir;
  if (auto home = env_text("HOME")) return *home + "/.local/share";
  return ".";
}

std::string user_config_dir() {
  if (auto dir = xdg_dir("XDG_CONFIG_HOME")) return *dir;
  return env_text("HOME").value_or(".") + "/.config";
}

std::string user_profile_dir() {
  if (auto dir = env_text("USERPROFILE")) return *dir;
  if (auto home = env_text("HOME")) return *home;
  return ".";
}

}  // namespace plenda
