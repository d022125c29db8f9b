#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

namespace plenda {

namespace {

// GTK's bookmarks file, which GNOME Files, Thunar, Nemo and Caja read.
std::string bookmarks_file() {
  return user_config_dir() + "/gtk-3.0/bookmarks";
}

std::string file_uri(const std::string& path) {
  std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  std::string uri = "file://";
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : absolute) {
    const bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::vector<std::string> read_lines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool names(const std::string& line, const std::string& uri) {
  return line == uri || line.rfind(uri + " ", 0) == 0;
}

Result<void> write_lines(const std::string& file, const std::vector<std::string>& lines) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
  if (error) return fail(os_error(error.value()));
  const std::string temporary = file + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary);
    for (const auto& line : lines) out << line << '\n';
    if (!out.flush()) return fail(last_os_error());
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) return fail(last_os_error());
  return {};
}

}  // namespace

// The effective uid: an elevated command acting for a user has the user's.
Result<std::string> current_user_sid() { return "S-1-22-1-" + std::to_string(::geteuid()); }

Result<void> add_folder_bookmark(const std::string& folder, const std::string& label) {
  const std::string file = bookmarks_file();
  const std::string uri = file_uri(folder);
  auto lines = read_lines(file);
  for (const auto& line : lines) {
    if (names(line, uri)) return {};
  }
  lines.push_back(uri + " " + label);
  return write_lines(file, lines);
}

Result<void> remove_folder_bookmark(const std::string& folder) {
  const std::string file = bookmarks_file();
  const std::string uri = file_uri(folder);
  auto lines = read_lines(file);
  const auto kept = std::erase_if(lines, [&](const std::string& line) { return names(line, uri); });
  if (kept == 0) return {};
  return write_lines(file, lines);
}

}  // namespace plenda
