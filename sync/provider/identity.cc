/*
 * Builds the three identity forms as a kind letter, a colon and the ids, with a folder's two ids
 * joined by kUnitSeparator. It parses them back by kind letter alone, and it turns server names
 * into file names the platform accepts.
 */
#include "sync/provider/identity.h"

#include "base/utf8.h"

namespace plenda {

namespace {

constexpr char kUnitSeparator = '\x1F';

}  // namespace

PlaceholderIdentity workspace_identity(std::string_view workspace_id) {
  return "w:" + std::string(workspace_id);
}

PlaceholderIdentity folder_identity(std::string_view workspace_id, std::string_view folder_id) {
  std::string identity = "f:";
  identity += workspace_id;
  identity += kUnitSeparator;
  identity += folder_id;
  return identity;
}

PlaceholderIdentity document_identity(std::string_view document_id) {
  return "d:" + std::string(document_id);
}

// The second byte is never examined: only the kind letter counts.
DirRef parse_dir_ref(std::string_view identity) {
  if (identity.size() < 2) return RootDir{};
  const std::string_view ids = identity.substr(2);
  switch (identity[0]) {
    case 'w':
      return WorkspaceDir{utf8_lossy(ids)};
    case 'f': {
      // Only the first separator splits, so "f:1", separator, "2", separator, "3" gives workspace
      // 1 and a folder id that keeps the second separator. With no separator at all, the identity
      // is the root.
      const std::size_t separator = ids.find(kUnitSeparator);
      if (separator == std::string_view::npos) return RootDir{};
      return FolderDir{utf8_lossy(ids.substr(0, separator)), utf8_lossy(ids.substr(separator + 1))};
    }
    default:
      return RootDir{};
  }
}

std::optional<std::string> document_id_of(std::string_view identity) {
  if (identity.size() < 2 || identity[0] != 'd') return std::nullopt;
  // An empty id ("d:") is still a document identity and yields an empty string.
  return utf8_lossy(identity.substr(2));
}

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out += '_';
        break;
      default:
        // Bytes 0x00 to 0x1F become "_", while 0x7F and all higher bytes pass through, so
        // multibyte UTF-8 names stay whole.
        out += byte < 0x20 ? '_' : c;
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "sans-nom";
  return out;
}

}  // namespace plenda
