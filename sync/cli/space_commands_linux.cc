/*
 * Runs free, pin and unpin on Linux by asking the running service about each document.
 * run_space_command checks that the sync root is a live mount and that each given path lies
 * strictly under it. It expands folders into their regular files and hands each file to apply.
 * apply sends the file's path relative to the root to ask_service, then turns the answer into a
 * count or a message on standard error. A path outside the root or a listing error stops at once
 * with status 1, even after earlier paths were handled.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/console.h"
#include "platform/linux/local_control.h"
#include "platform/linux/sync_root_mount.h"
#include "profile/profile.h"
#include "sync/cli/space_commands.h"

namespace plenda {

namespace {

namespace fs = std::filesystem;
using linux_platform::ControlVerb;

const std::map<std::string_view, ControlVerb> kVerbs = {
    {"free", ControlVerb::kFree}, {"pin", ControlVerb::kPin}, {"unpin", ControlVerb::kUnpin}};

// The documents a path names: itself, or every file under it (listed through
// the mount, which asks the server for each folder; reading attributes never
// downloads).
std::vector<fs::path> documents_under(const fs::path& path, std::error_code& failed) {
  // A path that is not a folder comes back as itself; a failed check is left in failed for the
  // caller.
  if (!fs::is_directory(path, failed)) return {path};
  std::vector<fs::path> files;
  // The walk stops at the first error, leaving it in failed; the caller then discards the files
  // gathered so far.
  for (fs::recursive_directory_iterator it(path, failed), end; !failed && it != end; it.increment(failed)) {
    if (it->is_regular_file(failed)) files.push_back(it->path());
  }
  return files;
}

// Downloads a pinned document now, by reading it through the mount.
bool download_now(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
  }
  ::close(fd);
  // True only when read reached end of file; a read error leaves n negative.
  return n == 0;
}

// One document's outcome: true when it went as asked.
bool apply(const std::string& root, ControlVerb verb, const fs::path& file, bool named, int& done) {
  // The caller has checked that file starts with root followed by '/', so this drops both. With
  // root "/r", "/r/a/b" becomes "a/b".
  const std::string relative = file.string().substr(root.size() + 1);
  auto answer = linux_platform::ask_service(root, verb, relative);
  if (!answer) {
    err_line("ERR: " + answer.error().message());
    return false;
  }
  // Both answers mean the verb took effect. A pinned document must then download in full, or it
  // counts as failed.
  if (*answer == "freed" || *answer == "done") {
    if (verb == ControlVerb::kPin && !download_now(file)) {
      err_line("téléchargement impossible : " + file.string());
      return false;
    }
    ++done;
    return true;
  }
  // A folder's pinned documents and plain files are left alone without a word.
  if (!named && (*answer == "pinned" || *answer == "not-a-document")) return true;
  static const std::map<std::string, std::string> kReasons = {
      {"not-in-sync", "modifications locales pas encore envoyées, contenu gardé"},
      {"pinned", "gardé sur cet appareil (plenda-sync unpin pour le libérer)"},
      {"in-use", "ouvert par un programme"},
      {"not-a-document", "pas un document Plenda"},
      {"missing", "introuvable"},
  };
  auto reason = kReasons.find(*answer);
  // An answer with no known reason is printed as it came.
  err_line("non traité, " + (reason != kReasons.end() ? reason->second : *answer) + " : " + file.string());
  return false;
}

}  // namespace

std::optional<int> run_space_command(std::string_view word, const std::vector<std::string>& paths) {
  auto verb = kVerbs.find(word);
  if (verb == kVerbs.end()) return std::nullopt;
  if (paths.empty()) {
    err_line("usage: plenda-sync " + std::string(word) + " CHEMIN…");
    return 2;
  }
  // Normalized so the prefix check below compares it with normalized paths.
  const std::string root = fs::path(sync_root_path()).lexically_normal().string();
  if (linux_platform::fuse_mount_state(root) != linux_platform::MountState::kLive) {
    err_line("ERR: aucun service plenda-sync ne tourne pour " + root);
    return 1;
  }
  bool all_well = true;
  int done = 0;
  for (const std::string& given : paths) {
    const fs::path path = fs::absolute(given).lexically_normal();
    const std::string text = path.string();
    // The path must be longer than the root and continue it with '/'. With root "/r", both "/r"
    // itself and "/r2" are refused.
    if (text.size() <= root.size() + 1 || text.compare(0, root.size(), root) != 0 || text[root.size()] != '/') {
      err_line("ERR: " + given + " n'est pas dans le sync root " + root);
      return 1;
    }
    std::error_code failed;
    const auto files = documents_under(path, failed);
    if (failed) {
      err_line("ERR: " + given + " : " + failed.message());
      return 1;
    }
    // Named means the given path was itself a single file, not a folder. A folder holding one file
    // still yields that file's own path, which differs from the folder's.
    const bool named = files.size() == 1 && files.front() == path;
    for (const fs::path& file : files) {
      // Every file is tried, even after one fails.
      if (!apply(root, verb->second, file, named, done)) all_well = false;
    }
  }
  static const std::map<ControlVerb, std::string> kDone = {{ControlVerb::kFree, "libéré(s)"},
                                                           {ControlVerb::kPin, "gardé(s) sur cet appareil"},
                                                           {ControlVerb::kUnpin, "libérable(s) à nouveau"}};
  // The count is printed even when some documents failed.
  out_line(std::to_string(done) + " document(s) " + kDone.at(verb->second) + ".");
  return all_well ? 0 : 1;
}

}  // namespace plenda
