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
// the server. Returns when the queue is closed.
void write_back_worker(std::shared_ptr<ProviderContext> context);

// Handles one queued path (the body of the worker's loop).
void write_back_path(ProviderContext& context, const std::string& path);

}  // namespace plenda

#endif  // PLENDA_SYNC_PROVIDER_PROVIDER_H_
