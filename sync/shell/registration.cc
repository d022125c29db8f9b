/*
 * Registers the sync root at a path with the platform's cloud-files API, using a fixed provider
 * name, version and identity blob, full hydration and population, and no in-sync or hard-link
 * support. The UTF-8 path is widened to UTF-16 for the call, a confirmation line is printed only
 * on success, and the HRESULT is returned either way.
 */
#include "sync/shell/registration.h"

#include "base/console.h"
#include "base/utf8.h"

namespace plenda {

namespace {

constexpr char kSyncRootIdentity[] = "plenda-hq";  // 9 bytes, no terminator

}  // namespace

HRESULT register_sync_root(CloudFiles& platform, const std::string& path) {
  CF_SYNC_REGISTRATION registration;
  registration.ProviderName = u"Plenda";
  registration.ProviderVersion = u"1.0";
  registration.SyncRootIdentity = kSyncRootIdentity;
  // The length leaves out the array's terminating null: sizeof gives 10, so 9 bytes are passed.
  registration.SyncRootIdentityLength = sizeof kSyncRootIdentity - 1;

  CF_SYNC_POLICIES policies;
  policies.Hydration.Primary = CF_HYDRATION_POLICY_FULL;
  policies.Population.Primary = CF_POPULATION_POLICY_FULL;
  policies.InSync = CF_INSYNC_POLICY_NONE;
  policies.HardLink = CF_HARDLINK_POLICY_NONE;
  policies.PlaceholderManagement = CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT;

  const std::u16string wide = utf8_to_utf16(path);
  // The update flag lets a later run register the same root again.
  const HRESULT hr = platform.CfRegisterSyncRoot(wide.c_str(), &registration, &policies, CF_REGISTER_FLAG_UPDATE);
  if (!hresult_failed(hr)) out_line("OK: sync root cfapi « Plenda » enregistré -> " + path);
  return hr;
}

}  // namespace plenda
