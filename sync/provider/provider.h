// What answers the platform inside the sync root: the first filling of the
// root, directory listings, hydration and write-back.

#ifndef PLENDA_SYNC_PROVIDER_PROVIDER_H_
#define PLENDA_SYNC_PROVIDER_PROVIDER_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/cloud_files.h"
#include "sync/provider/context.h"
#include "sync/provider/identity.h"
#include "sync/provider/placeholder.h"

namespace plenda {

// The children of a directory on the server: folders, then documents, each
// in the server's order.
Result<std::vector<PlaceholderEntry>> list_children(const ProviderContext& context, const DirRef& directory);

// Fills the top of the sync root with one placeholder per workspace and
// reports the outcome on the console.
void seed_root(ProviderContext& context, const std::string& sync_root_path);

// The three callbacks.
void on_fetch_placeholders(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* parameters);
void on_fetch_data(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* parameters);
void on_close_completion(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* parameters);

// The callback table given at connection, ended by CF_CALLBACK_TYPE_NONE.
inline constexpr CF_CALLBACK_REGISTRATION kCallbackTable[] = {
    {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, on_fetch_placeholders},
    {CF_CALLBACK_TYPE_FETCH_DATA, on_fetch_data},
    {CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, on_close_completion},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

// Takes queued paths one at a time and sends new and changed documents to
// the server; a new file once it has been quiet for the context's period.
// Returns when the queue is closed.
void write_back_worker(std::shared_ptr<ProviderContext> context);

enum class NewFiles { kNow, kWhenQuiet };
enum class WriteBackStep { kDone, kNewFileWaits };

// Handles one queued path: a changed placeholder goes up; a new file too,
// or with kWhenQuiet it is left to wait (kNewFileWaits). Paths gone by
// then are passed over in silence.
WriteBackStep write_back_path(ProviderContext& context, const std::string& path, NewFiles new_files = NewFiles::kNow);

}  // namespace plenda

#endif  // PLENDA_SYNC_PROVIDER_PROVIDER_H_
