// GTK's bookmarks file, which GNOME Files, Thunar, Nemo and Caja read: one
// bookmark a line, a URI and an optional label after a space. register adds
// the sync root to it and unregister removes it; every other line is the
// user's and stays as it is.

#ifndef PLENDA_PLATFORM_LINUX_BOOKMARKS_H_
#define PLENDA_PLATFORM_LINUX_BOOKMARKS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenda::linux_platform {

// The file's lines; a last line without a line feed counts.
std::vector<std::string> bookmark_lines(std::string_view text);
// The file's text: every line ended by a line feed.
std::string bookmarks_text(const std::vector<std::string>& lines);

// The file: URI of an absolute path, every byte outside [A-Za-z0-9/-_.~]
// percent-encoded, so that it never holds the space before the label.
std::string file_uri(std::string_view absolute_path);

// The text with "uri label" added at the end; nothing when a line already
// names `uri`, the file then staying as it is.
std::optional<std::string> with_bookmark(std::string_view text, const std::string& uri, const std::string& label);
// The text without the lines that name `uri`; nothing when none does.
std::optional<std::string> without_bookmark(std::string_view text, const std::string& uri);

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_BOOKMARKS_H_
