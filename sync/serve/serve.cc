#include "sync/serve/serve.h"

#include <chrono>
#include <mutex>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/console.h"
#include "base/utf8.h"
#include "platform/cloud_files.h"
#include "platform/env.h"
#include "platform/stop.h"
#include "platform/words.h"
#include "profile/profile.h"
#include "sync/provider/provider.h"
#include "sync/shell/registration.h"

namespace plenda {

namespace {

// The end of a timed run; nothing for a run without end (or one so long
// that it never ends in practice).
std::optional<std::chrono::steady_clock::time_point> end_of_run(std::optional<std::uint64_t> seconds) {
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
  if (!seconds || *seconds > kCentury) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
}

// What a stop request ends: the server requests under way, once the client exists.
class RequestsToAbort {
 public:
  void abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (client_ != nullptr) client_->abort_requests();
  }
  void watch(const ApiClient& client) {
    std::lock_guard lock(mutex_);
    client_ = &client;
    if (aborted_) client_->abort_requests();
  }

 private:
  std::mutex mutex_;
  const ApiClient* client_ = nullptr;
  bool aborted_ = false;
};

// The lines that say the run has started, and for how long.
void announce_run(const std::optional<std::string>& serve_secs) {
  out_line(kPlatformWords.serve_open_hint);
  out_line("    apparaissent en fichiers cloud à la demande.");
  out_line("    Write-back actif (modifications locales → Plenda).");

  if (const auto seconds = parse_serve_secs(serve_secs)) {
    out_line("    Service actif pendant " + std::to_string(*seconds) + "s…");
  } else {
    out_line("    Service actif (daemon) — fermez le process pour arrêter.");
  }
}

}  // namespace

std::optional<std::uint64_t> parse_serve_secs(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Result<void> serve() {
  // A stop request at any step ends the run: requests under way are aborted,
  // and each step below gives way to it.
  static auto* const requests = new RequestsToAbort;  // the watcher may use it until the process ends
  watch_stop_requests([] { requests->abort(); });

  const std::string path = sync_root_path();
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);

  std::unique_ptr<CloudFiles> platform = make_cloud_files();
  if (const HRESULT hr = register_sync_root(*platform, path); hresult_failed(hr)) {
    return fail(platform_error(*platform, hr));
  }
  auto profile = load_profile(profile_path());
  if (!profile) return fail(std::move(profile.error()));
  out_line("Profil: " + profile->display_name + " <" + profile->instance_url + ">");
  auto client = ApiClient::create(profile->instance_url, profile->token);
  if (!client) return fail(std::move(client.error()));
  profile.value() = Provisioning{};  // the token is not kept beyond the client
  if (stop_requested()) return {};

  auto context = std::make_shared<ProviderContext>(*platform, std::move(*client));
  requests->watch(context->client);
  // The worker exists before the first close notification can arrive, and
  // lives, like the process, for ever.
  std::thread(write_back_worker, context).detach();

  // The platform's reference to the context is never released: callbacks may
  // run until the process ends, past every destructor.
  static auto* const platform_reference = new std::shared_ptr<ProviderContext>(context);
  const std::u16string wide = utf8_to_utf16(path);
  CF_CONNECTION_KEY key = 0;
  const HRESULT connected =
      platform->CfConnectSyncRoot(wide.c_str(), kCallbackTable, platform_reference->get(),
                                  CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &key);
  if (hresult_failed(connected)) return fail(platform_error(*platform, connected));
  out_line("OK: connecté au sync root « Plenda » -> " + path);

  if (!stop_requested()) seed_root(*context, path);
  if (!stop_requested()) announce_run(env_text("PLENDA_SERVE_SECS"));
  wait_for_stop(end_of_run(parse_serve_secs(env_text("PLENDA_SERVE_SECS"))));

  // A request the server never answers would hold its callback, and the
  // disconnection that waits for it, for ever.
  context->client.abort_requests();
  if (const HRESULT hr = platform->CfDisconnectSyncRoot(key); hresult_failed(hr)) {
    return fail(platform_error(*platform, hr));
  }
  out_line("Déconnecté (sync root reste enregistré).");
  platform.release();  // callbacks still running may use it until the process ends
  return {};
}

}  // namespace plenda
