// Write-back: close notifications are queued, and one worker thread sends
// new and changed files to the server.

#include <chrono>
#include <filesystem>
#include <map>

#include "base/console.h"
#include "base/utf8.h"
#include "client/content_type.h"
#include "sync/provider/provider.h"

namespace plenda {

namespace {

// Closes the handles it holds, whichever way the path's handling ends.
class HandleGuard {
 public:
  // The guard holds a reference to the platform, so it must not outlive it.
  explicit HandleGuard(CloudFiles& platform) : platform_(platform) {}
  // Handles still at kInvalidHandle were never held and are skipped. Only handles given to the
  // guard are closed.
  ~HandleGuard() {
    // The parent first, then the file.
    if (parent_ != kInvalidHandle) platform_.CloseHandle(parent_);
    if (file_ != kInvalidHandle) platform_.CloseHandle(file_);
  }
  void hold_file(PlatformHandle handle) { file_ = handle; }
  void hold_parent(PlatformHandle handle) { parent_ = handle; }

 private:
  CloudFiles& platform_;
  PlatformHandle file_ = kInvalidHandle;
  PlatformHandle parent_ = kInvalidHandle;
};

// Where a new file's document goes: its parent directory's workspace and
// folder. Nothing when the file is to be left alone.
struct Target {
  std::string workspace_id;
  std::optional<std::string> folder_id;
};

// Visitor over parse_dir_ref's result. A file directly under the root gets no target and is not
// uploaded. A workspace gives no folder, and a folder gives both ids.
struct TargetOf {
  std::optional<Target> operator()(const RootDir&) const { return std::nullopt; }
  std::optional<Target> operator()(const WorkspaceDir& dir) const { return Target{dir.workspace_id, std::nullopt}; }
  std::optional<Target> operator()(const FolderDir& dir) const { return Target{dir.workspace_id, dir.folder_id}; }
};

// Uploads a file that is not yet a placeholder, then turns it into one. It returns success without
// doing anything when the parent is not a placeholder or has no target.
Result<void> create_new_document(ProviderContext& context, const std::string& path, const std::string& name,
                                 const PlaceholderState& state, HandleGuard& handles) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return fail("fichier sans dossier parent");
  auto parent_state = read_placeholder_state(context.platform, parent.string());
  if (!parent_state) return fail(std::move(parent_state.error()));
  // The parent's handle goes to the caller's guard, so it is closed on every return below.
  handles.hold_parent(parent_state->handle);
  // A parent without placeholder state, such as a local-only directory, means the file is left
  // alone. This is not an error.
  if (!parent_state->is_placeholder) return {};
  const auto target = std::visit(TargetOf{}, parse_dir_ref(parent_state->identity));
  if (!target) return {};

  // The content is read through the file's open handle.
  auto content = context.platform.read_content(state.handle);
  if (!content) return fail(std::move(content.error()));
  auto created = context.client.create_document(std::move(*content), target->workspace_id, name,
                                                content_type_for(name), target->folder_id);
  if (!created) return fail(std::move(created.error()));
  // From here on the document exists on the server. If the conversion below fails, it stays there,
  // and the error is returned.
  const PlaceholderIdentity identity = document_identity(created->id);
  std::optional<USN> usn = state.usn;
  // The file is marked in sync with its new identity. The USN read with the state is passed when
  // there is one, and null otherwise.
  const HRESULT hr = context.platform.CfConvertToPlaceholder(state.handle, identity.data(),
                                                             static_cast<std::uint32_t>(identity.size()),
                                                             CF_CONVERT_FLAG_MARK_IN_SYNC, usn ? &*usn : nullptr,
                                                             nullptr);
  if (hresult_failed(hr)) return fail(platform_error(context.platform, hr));
  out_line("write-back: créé document " + created->id + " (" + name + ")");
  return {};
}

// Uploads a document placeholder that is not in sync, then marks it in sync. Other identities, and
// placeholders already in sync, return success untouched.
Result<void> update_changed_document(ProviderContext& context, const std::string& name,
                                     const PlaceholderState& state) {
  const auto document_id = document_id_of(state.identity);
  if (!document_id || state.in_sync) return {};
  auto content = context.platform.read_content(state.handle);
  if (!content) return fail(std::move(content.error()));
  auto updated = context.client.update_document(std::move(*content), *document_id, name, content_type_for(name));
  // A failed upload returns before the in-sync mark, so the placeholder stays changed and the next
  // close sends it again.
  if (!updated) return fail(std::move(updated.error()));
  std::optional<USN> usn = state.usn;
  const HRESULT hr = context.platform.CfSetInSyncState(state.handle, CF_IN_SYNC_STATE_IN_SYNC,
                                                       CF_SET_IN_SYNC_FLAG_NONE, usn ? &*usn : nullptr);
  if (hresult_failed(hr)) return fail(platform_error(context.platform, hr));
  out_line("write-back: maj document " + *document_id + " (" + name + ")");
  return {};
}

}  // namespace

// The parameters are not read, and callers may pass null. The work is queued, so the callback
// returns without waiting on the server.
void on_close_completion(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS*) {
  ProviderContext& context = context_of(info);
  std::string path = context.platform.callback_path(*info);
  // A notification without a path queues nothing.
  if (path.empty()) return;
  context.write_back_tx.send(std::move(path));
}

// Handles one queued path. It returns kNewFileWaits only for a new file under kWhenQuiet. Every
// other case, errors included, gives kDone.
WriteBackStep write_back_path(ProviderContext& context, const std::string& path, NewFiles new_files) {
  auto state = read_placeholder_state(context.platform, path);
  if (!state) {
    // Gone before its turn (deleted, or an editor's temporary renamed): nothing to send.
    if (context.platform.exists(path)) err_line("write-back " + path + ": " + state.error().one_line());
    return WriteBackStep::kDone;
  }
  // The guard is made right after the state is read, so the file handle is closed on every return
  // below, including the early ones.
  HandleGuard handles(context.platform);
  handles.hold_file(state->handle);
  if (state->is_directory) return WriteBackStep::kDone;
  // New files wait for quiet before their first upload. Placeholders are updated at once.
  if (!state->is_placeholder && new_files == NewFiles::kWhenQuiet) return WriteBackStep::kNewFileWaits;
  std::string name = std::filesystem::path(path).filename().string();
  // A name that is not valid UTF-8 is uploaded as document.
  if (!is_valid_utf8(name)) name = "document";
  auto done = state->is_placeholder ? update_changed_document(context, name, *state)
                                    : create_new_document(context, path, name, *state, handles);
  // Errors are printed and the path is still done. It is tried again only after another close.
  if (!done) err_line("write-back " + path + ": " + done.error().one_line());
  return WriteBackStep::kDone;
}

// Runs until the queue is closed and drained. It handles queued paths and uploads new files once
// they are due.
void write_back_worker(std::shared_ptr<ProviderContext> context) {
  using Clock = std::chrono::steady_clock;
  // New files, and when they are due: each close of one puts it off again.
  std::map<std::string, Clock::time_point> quiet_until;
  for (;;) {
    std::optional<Clock::time_point> next_due;
    // The earliest due time, or nothing when no file waits. With nothing, receive blocks until a
    // path arrives or the queue closes.
    for (const auto& [path, due] : quiet_until) next_due = std::min(due, next_due.value_or(due));
    // receive returns nothing on timeout as well as on close, so closed() tells the two apart.
    if (auto path = context->write_back_tx.receive(next_due)) {
      if (write_back_path(*context, *path, NewFiles::kWhenQuiet) == WriteBackStep::kNewFileWaits) {
        // Each close of a waiting file resets its time. With 1000 ms of quiet and closes at 0 and
        // 200 ms, it becomes due at 1200 ms.
        quiet_until[*path] = Clock::now() + context->new_file_quiet_period;
      } else {
        // The path no longer waits, for example because it has become a placeholder or has been
        // handled.
        quiet_until.erase(*path);
      }
    } else if (context->write_back_tx.closed()) {
      return;
    }
    // Uploads every waiting file whose time has come.
    for (auto it = quiet_until.begin(); it != quiet_until.end();) {
      if (it->second > Clock::now()) {
        ++it;
        continue;
      }
      // The path is copied before erase, which invalidates the iterator's key.
      const std::string path = it->first;
      it = quiet_until.erase(it);
      write_back_path(*context, path, NewFiles::kNow);
    }
  }
}

}  // namespace plenda
