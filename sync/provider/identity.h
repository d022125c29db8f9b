// Placeholder identities: the bytes stored with every placeholder, the only
// link between a local item and a server object.
//
//   w:<workspace id>                 a workspace directory
//   f:<workspace id>0x1F<folder id>  a folder directory
//   d:<document id>                  a document file

#ifndef PLENDA_SYNC_PROVIDER_IDENTITY_H_
#define PLENDA_SYNC_PROVIDER_IDENTITY_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plenda {

using PlaceholderIdentity = std::string;  // bytes

PlaceholderIdentity workspace_identity(std::string_view workspace_id);
PlaceholderIdentity folder_identity(std::string_view workspace_id, std::string_view folder_id);
PlaceholderIdentity document_identity(std::string_view document_id);

// The decoded identity of a directory.
struct RootDir {
  friend bool operator==(const RootDir&, const RootDir&) = default;
};
struct WorkspaceDir {
  std::string workspace_id;
  friend bool operator==(const WorkspaceDir&, const WorkspaceDir&) = default;
};
struct FolderDir {
  std::string workspace_id;
  std::string folder_id;
  friend bool operator==(const FolderDir&, const FolderDir&) = default;
};
using DirRef = std::variant<RootDir, WorkspaceDir, FolderDir>;

// Never fails: anything that is not a well-formed workspace or folder
// identity is the root. Ids that are not UTF-8 get U+FFFD in place of each
// bad sequence.
DirRef parse_dir_ref(std::string_view identity);

// The id of a document identity; nothing for any other identity.
std::optional<std::string> document_id_of(std::string_view identity);

// A server name made usable as a file name: characters that Windows forbids
// and control characters become "_", trailing dots and spaces go, and an
// empty result is "sans-nom".
std::string sanitize_name(std::string_view name);

}  // namespace plenda

#endif  // PLENDA_SYNC_PROVIDER_IDENTITY_H_
