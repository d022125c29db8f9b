/*
 * Adds and removes folder bookmarks in the GTK 3 bookmarks file under the user's config folder.
 * Each change reads the whole file, lets linux_platform::with_bookmark or without_bookmark produce
 * new text, and writes it back atomically only when they return some.
 */
#include <unistd.h>

#include <filesystem>

#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/linux/bookmarks.h"
#include "platform/user_dirs.h"

namespace plenda {

namespace {

std::string bookmarks_file() { return user_config_dir() + "/gtk-3.0/bookmarks"; }

std::string folder_uri(const std::string& folder) {
  // The folder is made absolute and lexically normalised, so "docs/./a/../b" and its absolute form
  // give one URI, and a later removal matches what was added.
  return linux_platform::file_uri(std::filesystem::absolute(folder).lexically_normal().string());
}

// A missing file has no bookmarks; one that cannot be read is an error, and
// is not replaced.
Result<std::string> read_bookmarks(const std::string& file) {
  auto text = read_whole_file(file);
  // Only a failed read of a file that does not exist becomes empty text; any other failure goes
  // back to the caller, so an unreadable file is never overwritten.
  if (!text && !std::filesystem::exists(file)) return std::string();
  return text;
}

Result<void> write_bookmarks(const std::string& file, const std::string& text) {
  std::error_code error;
  // The parent folder may not exist yet for a user with no GTK config; create_directories leaves
  // existing folders as they are.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
  if (error) return fail(os_error(error.value()));
  return write_file_atomically(file, text, 0644);
}

}  // namespace

// The effective uid: an elevated command acting for a user has the user's.
Result<std::string> current_user_sid() { return "S-1-22-1-" + std::to_string(::geteuid()); }

Result<void> add_folder_bookmark(const std::string& folder, const std::string& label) {
  const std::string file = bookmarks_file();
  auto text = read_bookmarks(file);
  if (!text) return fail(std::move(text.error()));
  auto changed = linux_platform::with_bookmark(*text, folder_uri(folder), label);
  // With no text back, the file is left as it is and nothing is written.
  if (!changed) return {};
  return write_bookmarks(file, *changed);
}

Result<void> remove_folder_bookmark(const std::string& folder) {
  const std::string file = bookmarks_file();
  auto text = read_bookmarks(file);
  if (!text) return fail(std::move(text.error()));
  auto changed = linux_platform::without_bookmark(*text, folder_uri(folder));
  if (!changed) return {};
  return write_bookmarks(file, *changed);
}

}  // namespace plenda
