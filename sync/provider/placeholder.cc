/*
 * Turns server records into placeholder entries, and entries into the platform's create
 * descriptions. It also reads back what an existing file says of itself. The builders sanitise
 * names and choose the identity form. CreateInfos owns the UTF-16 names and identity bytes its
 * descriptions point to. read_placeholder_state opens the path, then asks the platform about it
 * through that one handle.
 */
#include "sync/provider/placeholder.h"

#include <cstring>

#include "base/utf8.h"

namespace plenda {

PlaceholderEntry workspace_entry(const Workspace& workspace) {
  return {sanitize_name(workspace.label), workspace_identity(workspace.id), 0, true};
}

PlaceholderEntry folder_entry(const Folder& folder, const std::string& workspace_id) {
  return {sanitize_name(folder.name), folder_identity(workspace_id, folder.id), 0, true};
}

PlaceholderEntry document_entry(const Document& document) {
  return {sanitize_name(document.name), document_identity(document.id), document.size, false};
}

// Both string vectors are reserved up front, so push_back never reallocates. The pointers taken
// from back() therefore stay valid as later entries are added. resize value-initialises infos_, so
// times, Result and CreateUsn start at zero.
CreateInfos::CreateInfos(const std::vector<PlaceholderEntry>& entries) {
  names_.reserve(entries.size());
  identities_.reserve(entries.size());
  infos_.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlaceholderEntry& entry = entries[i];
    names_.push_back(utf8_to_utf16(entry.name));
    identities_.push_back(entry.identity);
    CF_PLACEHOLDER_CREATE_INFO& info = infos_[i];
    info.RelativeFileName = names_.back().c_str();
    info.FsMetadata.BasicInfo.FileAttributes =
        entry.is_directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize = entry.is_directory ? 0 : entry.size;
    info.FileIdentity = identities_.back().data();
    info.FileIdentityLength = static_cast<std::uint32_t>(identities_.back().size());
    info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  }
}

Result<PlaceholderState> read_placeholder_state(CloudFiles& platform, const std::string& path) {
  auto handle = platform.open_for_sync(path);
  if (!handle) return fail(std::move(handle.error()));
  // The handle now sits in state, which every later return hands back.
  PlaceholderState state;
  state.handle = *handle;
  state.is_directory = platform.is_directory(state.handle);
  state.usn = platform.file_usn(state.handle);
  alignas(CF_PLACEHOLDER_STANDARD_INFO) std::uint8_t buffer[1024] = {};
  std::uint32_t returned = 0;
  const HRESULT hr = platform.CfGetPlaceholderInfo(state.handle, CF_PLACEHOLDER_INFO_STANDARD, buffer,
                                                   sizeof buffer, &returned);
  if (hresult_failed(hr)) return state;  // not a placeholder; the error itself says nothing more
  CF_PLACEHOLDER_STANDARD_INFO info;
  std::memcpy(&info, buffer, sizeof info);
  state.is_placeholder = true;
  state.in_sync = info.InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
  // Identity bytes are read only when the whole length fits after the fixed part of the 1024-byte
  // buffer. A longer identity leaves identity empty rather than cut short.
  if (info.FileIdentityLength <= sizeof buffer - kPlaceholderStandardInfoFixedSize) {
    const auto* bytes = reinterpret_cast<const char*>(buffer + kPlaceholderStandardInfoFixedSize);
    state.identity.assign(bytes, info.FileIdentityLength);
  }
  return state;
}

}  // namespace plenda
