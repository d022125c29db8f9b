#include "sync/serve/serve.h"

#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/console.h"
#include "base/utf8.h"
#include "platform/cloud_files.h"
#include "platform/env.h"
#include "profile/profile.h"
#include "sync/provider/provider.h"
#include "sync/shell/registration.h"

namespace plenda {

namespace {

// The signals that end a run cleanly. Blocked in every thread, so that the
// serve thread alone takes them, when it waits.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for `seconds`, or for ever without them; returns early on a stop signal.
void wait_for_stop(std::optional<std::uint64_t> seconds) {
  const sigset_t set = stop_signals();
  std::uint64_t left = seconds.value_or(3600);
  for (;;) {
    // Periods of at most an hour keep any count of seconds within time_t.
    const std::uint64_t period = std::min<std::uint64_t>(left, 3600);
    timespec timeout{static_cast<time_t>(period), 0};
    const int signal = sigtimedwait(&set, nullptr, &timeout);
    if (signal == SIGINT || signal == SIGTERM) return;
    if (signal < 0 && errno == EINTR) continue;
    if (!seconds) continue;
    left -= period;
    if (left == 0) return;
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
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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

  auto context = std::make_shared<ProviderContext>(*platform, std::move(*client));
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

  seed_root(*context, path);
  out_line("    Ouvre l'Explorateur sur ce dossier : les workspaces Plenda");
  out_line("    apparaissent en fichiers cloud à la demande.");
  out_line("    Write-back actif (modifications locales → Plenda).");

  const auto seconds = parse_serve_secs(env_text("PLENDA_SERVE_SECS"));
  if (seconds) {
    out_line("    Service actif pendant " + std::to_string(*seconds) + "s…");
  } else {
    out_line("    Service actif (daemon) — fermez le process pour arrêter.");
  }
  wait_for_stop(seconds);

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
