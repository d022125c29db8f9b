// Placeholders: what the provider asks the platform to create, and what it
// reads back from an existing file.

#ifndef PLENDA_SYNC_PROVIDER_PLACEHOLDER_H_
#define PLENDA_SYNC_PROVIDER_PLACEHOLDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/records.h"
#include "platform/cloud_files.h"
#include "sync/provider/identity.h"

namespace plenda {

// One child to create in the directory being filled.
struct PlaceholderEntry {
  std::string name;  // sanitised
  PlaceholderIdentity identity;
  std::int64_t size = 0;  // the server's size, unchanged; 0 for directories
  bool is_directory = false;

  friend bool operator==(const PlaceholderEntry&, const PlaceholderEntry&) = default;
};

PlaceholderEntry workspace_entry(const Workspace& workspace);
// A folder's identity takes the workspace of the directory being listed,
// not the record's own workspace_id.
PlaceholderEntry folder_entry(const Folder& folder, const std::string& workspace_id);
PlaceholderEntry document_entry(const Document& document);

// The platform's descriptions of a list of entries, with the UTF-16 names
// and identity bytes they point to: keep it alive until the call returns.
class CreateInfos {
 public:
  explicit CreateInfos(const std::vector<PlaceholderEntry>& entries);
  CreateInfos(const CreateInfos&) = delete;
  CreateInfos& operator=(const CreateInfos&) = delete;

  CF_PLACEHOLDER_CREATE_INFO* data() { return infos_.data(); }
  std::uint32_t count() const { return static_cast<std::uint32_t>(infos_.size()); }
  const CF_PLACEHOLDER_CREATE_INFO& operator[](std::size_t i) const { return infos_[i]; }

 private:
  std::vector<std::u16string> names_;
  std::vector<PlaceholderIdentity> identities_;
  std::vector<CF_PLACEHOLDER_CREATE_INFO> infos_;
};

// One record per entry, in order: name, times 0, directory or normal
// attribute, size, identity, marked in sync.
inline CreateInfos build_create_infos(const std::vector<PlaceholderEntry>& entries) {
  return CreateInfos(entries);
}

// What an existing file says of itself. The caller owns `handle` and closes
// it with the platform's CloseHandle.
struct PlaceholderState {
  PlatformHandle handle = kInvalidHandle;
  bool is_directory = false;
  bool is_placeholder = false;
  bool in_sync = false;
  PlaceholderIdentity identity;  // empty when not a placeholder, or too long to read
  // Read with the rest, before any content is: marking the file in sync
  // later is refused if it changed since.
  std::optional<USN> usn;
};

// Opens `path` (files and directories alike) and reads its placeholder
// information; fails only when the path cannot be opened.
Result<PlaceholderState> read_placeholder_state(CloudFiles& platform, const std::string& path);

}  // namespace plenda

#endif  // PLENDA_SYNC_PROVIDER_PLACEHOLDER_H_
