/*
 * Checks TrayController in three ways: against scripted desktop and process ports that record
 * every call, against real child processes from make_process_port with shell scripts in place of
 * plenda-sync, pkexec and xdg-open, and against the built tray binary running offscreen. The
 * TrayTest fixture points every path into a fresh directory per test. Its desktop_ and processes_
 * outlive each controller that run() builds, so their logs and messages add up over one test.
 * Expectations compare the ordered process log and the shown messages, which is how the order of
 * the controller's steps is checked.
 */
#include "tray/controller.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/dev_server.h"
#include "platform/files.h"
#include "tray/platform.h"
#include "testing/background_process.h"
#include "testing/fuse_mounts.h"
#include "testing/scoped_env.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace plenda {
namespace {

namespace fs = std::filesystem;

// A desktop that answers as the test says and remembers what it was asked.
// `inside_dialog` runs while a box or the file dialog is open, as the
// front end's timer and menu do in the dialog's own event loop.
class ScriptedDesktop final : public DesktopPort {
 public:
  // The message is recorded before the hook runs, so a handler re-entered from inside the box
  // already sees it in `messages`.
  void show_message(const std::string& text) override {
    messages.push_back(text);
    if (inside_dialog) inside_dialog();
  }
  // The hook runs before the answer is returned, as a file dialog's own loop runs before the
  // user's choice comes back; leaving `chosen` empty plays a cancelled dialog.
  std::optional<std::string> choose_profile_file() override {
    if (inside_dialog) inside_dialog();
    return chosen;
  }
  // The item is ignored, so this holds whatever text was set last on any item; the tests read it
  // as the autostart row's label.
  void set_item_text(MenuItem, const std::string& text) override { autostart_text = text; }
  void quit(int status) override { quit_status = status; }

  std::vector<std::string> messages;
  std::optional<std::string> chosen;
  std::string autostart_text;
  std::optional<int> quit_status;
  std::function<void()> inside_dialog;
};

// Children whose outcome the test sets in `outcomes`; until then they run.
class ScriptedProcesses final : public ProcessPort {
 public:
  // Never fails and starts nothing; only the log and the running flag change.
  bool start_service(const std::string&, const std::string&) override {
    log.push_back("start");
    running = true;
    return true;
  }
  bool has_service() override { return running; }
  // An end is reported once: both flags are cleared, so later calls return false until the test
  // sets `ended` again on a running service.
  bool service_ended() override {
    if (!running || !ended) return false;
    running = ended = false;
    return true;
  }
  // "stop" is logged only when a service was running, so a stop with nothing to stop leaves the
  // log unchanged.
  void stop_service() override {
    if (running) log.push_back("stop");
    running = false;
  }
  // Pre-increment numbers children from 1, with open_folder sharing the counter; the elevation
  // test relies on its elevated child being number 1.
  Result<ChildId> run_elevated(const std::string&, const std::string& argument, const std::string&) override {
    log.push_back("elevated " + argument);
    if (elevation_fails) return fail("ShellExecute runas a échoué (code 2)");
    return ++last_child;
  }
  Result<ChildId> open_folder(const std::string& folder, const std::string&) override {
    log.push_back("open " + folder);
    return ++last_child;
  }
  // The outcome is erased once returned, as the port's contract forgets an ended child; a child
  // with no outcome set reads as still running.
  std::optional<Result<void>> finished(ChildId child) override {
    auto it = outcomes.find(child);
    if (it == outcomes.end()) return std::nullopt;
    auto outcome = it->second;
    outcomes.erase(it);
    return outcome;
  }
  void reap() override {}

  std::vector<std::string> log;
  // `ended` only takes effect while `running` is set; `elevation_fails` makes the launch itself
  // fail, before any child exists.
  bool running = false, ended = false, elevation_fails = false;
  ChildId last_child = 0;
  std::map<ChildId, Result<void>> outcomes;
};

class TrayTest : public testing::Test {
 protected:
  // tray_program is a fixed path with a space in it, so the autostart test can check how it is
  // written into the Exec and TryExec lines.
  void SetUp() override {
    dir_ = testing_support::fresh_test_dir("tray");
    paths_.profile_dir = (dir_ / ".plenda").string();
    paths_.profile_file = (dir_ / ".plenda" / "hq.plendaprofile").string();
    paths_.serve_log = (dir_ / ".plenda" / "serve.log").string();
    paths_.tray_log = (dir_ / ".plenda" / "tray.log").string();
    paths_.sync_root = (dir_ / "HQ").string();
    paths_.sync_program = (dir_ / "plenda-sync").string();
    paths_.tray_program = "/opt/plenda/bin/plenda tray";
    paths_.autostart_file = (dir_ / "autostart" / "plenda-tray.desktop").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Written in binary mode with parent directories created, so the bytes on disk are exactly
  // `text`, which the import test compares byte for byte.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A controller supervising real processes, `script` standing in for
  // plenda-sync, a profile present, started.
  struct Supervision {
    std::unique_ptr<ProcessPort> processes;
    std::unique_ptr<TrayController> controller;
  };
  // The script is made executable and a profile "{}" is written before start(), so the controller
  // launches the script as its service at once.
  Supervision supervise(const std::string& script) {
    write(paths_.sync_program, script);
    fs::permissions(paths_.sync_program, fs::perms::owner_all);
    write(paths_.profile_file, "{}");
    // The controller keeps a reference to the process port, so the port is created first; members
    // are destroyed in reverse order, so the controller goes before the port it uses.
    Supervision s{make_process_port(), nullptr};
    s.controller = std::make_unique<TrayController>(paths_, desktop_, *s.processes);
    s.controller->start();
    return s;
  }
  // A fresh controller per call, but the shared processes_ log is returned whole, so it holds the
  // calls of every earlier run() in the test too.
  std::vector<std::string> run(std::deque<MenuItem> selections) {
    TrayController controller(paths_, desktop_, processes_);
    controller.on_event(selections);
    return processes_.log;
  }

  fs::path dir_;
  TrayPaths paths_;
  ScriptedDesktop desktop_;
  ScriptedProcesses processes_;
};

// With no profile file the title is the "no profile" text and disabled; a valid profile shows its
// display_name; unparseable JSON falls back to the no-profile title.
TEST_F(TrayTest, MenuRowsAndTitle) {
  std::vector<std::string> texts;
  for (const auto& row : TrayController(paths_, desktop_, processes_).menu()) {
    texts.push_back(row.separator ? "---" : row.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Plenda — aucun profil", "---", "Ouvrir dans le gestionnaire de fichiers", "---",
                                             "Importer un profil .plendaprofile…", "Installer l'intégration (admin)",
                                             "Désinstaller l'intégration", "---", "Démarrer avec la session", "---",
                                             "Quitter"}));
  EXPECT_FALSE(TrayController(paths_, desktop_, processes_).menu()[0].enabled);
  write(paths_.profile_file, R"({"instance_url":"u","token":"t","display_name":"Siège"})");
  EXPECT_EQ(TrayController(paths_, desktop_, processes_).menu()[0].text, "Plenda — Siège");
  write(paths_.profile_file, "{not json");
  EXPECT_EQ(TrayController(paths_, desktop_, processes_).menu()[0].text, "Plenda — aucun profil");
}

// The service is marked running so the quit logs "stop". kTitle starts nothing, kOpen opens
// sync_root, kQuit stops the service and quits with status 0, and the kOpen after it is never
// handled.
TEST_F(TrayTest, SelectionsAreHandledInOrderAndNothingAfterQuit) {
  processes_.running = true;
  EXPECT_EQ(run({MenuItem::kTitle, MenuItem::kOpen, MenuItem::kQuit, MenuItem::kOpen}),
            (std::vector<std::string>{"open " + paths_.sync_root, "stop"}));
  EXPECT_EQ(desktop_.quit_status, 0);
}

// The elevated command's outcome is known only when it has ended: nothing is
// shown while it runs, and a refused or failed one is a failure.
TEST_F(TrayTest, ElevatedCommandsReportHowTheyEnded) {
  // This error's text differs from the one ScriptedProcesses returns on a failed launch, so each
  // expected message shows which path produced it.
  const Error refused("ShellExecute runas a échoué (code 126)");
  struct Case {
    MenuItem item;
    bool service_running;
    bool launch_fails;
    Result<void> outcome;
    std::vector<std::string> log;
    std::string message;
  };
  // Each case gives the item, whether a service ran before, whether the launch fails, the outcome
  // given to child 1, the process log expected before the waiting kOpen, and the one message
  // expected. For example, an uninstall refused while the service ran logs stop, the elevation and
  // then start again, because nothing was removed.
  const Case cases[] = {
      {MenuItem::kInstall, false, false, {}, {"elevated register", "start"},
       "Intégration installée. « Plenda » apparaît dans le gestionnaire de fichiers."},
      {MenuItem::kInstall, true, false, {}, {"elevated register"},
       "Intégration installée. « Plenda » apparaît dans le gestionnaire de fichiers."},
      {MenuItem::kInstall, false, false, fail(refused), {"elevated register"},
       "Installation impossible : ShellExecute runas a échoué (code 126)"},
      {MenuItem::kInstall, false, true, {}, {"elevated register"},
       "Installation impossible : ShellExecute runas a échoué (code 2)"},
      {MenuItem::kUninstall, true, false, {}, {"stop", "elevated unregister"}, "Intégration désinstallée."},
      // Nothing was removed: the service runs again.
      {MenuItem::kUninstall, true, false, fail(refused), {"stop", "elevated unregister", "start"},
       "Désinstallation impossible : ShellExecute runas a échoué (code 126)"},
      {MenuItem::kUninstall, true, true, {}, {"stop", "elevated unregister", "start"},
       "Désinstallation impossible : ShellExecute runas a échoué (code 2)"},
      {MenuItem::kUninstall, false, false, fail(refused), {"elevated unregister"},
       "Désinstallation impossible : ShellExecute runas a échoué (code 126)"},
  };
  // A profile exists, so the cases that expect "start" after an install or a failed uninstall have
  // one to start the service for.
  write(paths_.profile_file, "{}");
  for (const Case& c : cases) {
    ScriptedDesktop desktop;
    ScriptedProcesses processes;
    processes.running = c.service_running;
    processes.elevation_fails = c.launch_fails;
    TrayController controller(paths_, desktop, processes);
    // kOpen is queued behind the elevated item to show that it waits until the elevation has
    // ended.
    std::deque<MenuItem> selections{c.item, MenuItem::kOpen};
    controller.on_event(selections);
    // A launch failure is known at once, so the first call already shows the message and goes on
    // to kOpen; only a launched child needs the extra rounds.
    if (!c.launch_fails) {
      std::deque<MenuItem> none;
      controller.on_event(none);
      EXPECT_TRUE(desktop.messages.empty()) << c.message;  // still running
      // Only the elevated item was taken; kOpen stays queued while child 1 has no outcome.
      EXPECT_EQ(selections.size(), 1u) << c.message;         // waits behind it
      EXPECT_TRUE(controller.watching());
      // Child 1 is the elevation, the first child of this fresh ScriptedProcesses.
      processes.outcomes.emplace(1, c.outcome);
      // The same queue is passed again, so the kOpen that waited is handled right after the
      // outcome is reported.
      controller.on_event(selections);
    }
    std::vector<std::string> log = c.log;
    log.push_back("open " + paths_.sync_root);  // then the selection that waited
    EXPECT_EQ(processes.log, log) << c.message;
    EXPECT_EQ(desktop.messages, std::vector<std::string>{c.message});
  }
}

// While a box or the file dialog is open, its own event loop runs the
// handler's timer and takes menu selections: neither the check nor the
// selections may run before it is closed.
TEST_F(TrayTest, NothingRunsInsideADialog) {
  // The chosen file is the profile file itself, so the import succeeds and shows a box, giving two
  // dialogs in one selection: the file dialog, then the message box.
  write(paths_.profile_file, R"({"instance_url":"u","token":"t","display_name":"Siège"})");
  desktop_.chosen = paths_.profile_file;
  processes_.running = true;
  TrayController controller(paths_, desktop_, processes_);
  std::deque<MenuItem> selections{MenuItem::kImport};
  std::vector<std::string> seen_inside;
  // Each time a dialog is open, the service is marked ended, kAutostart is queued on the first
  // call only, the handler is re-entered, and what it did is recorded as log size, queue size and
  // autostart label.
  desktop_.inside_dialog = [&] {
    processes_.ended = true;  // the service ends while the dialog is open
    if (seen_inside.empty()) selections.push_back(MenuItem::kAutostart);
    controller.on_event(selections);
    seen_inside.push_back(std::to_string(processes_.log.size()) + " logged, " +
                          std::to_string(selections.size()) + " waiting, [" + desktop_.autostart_text + "]");
  };
  // kImport is taken from the queue, so after the push inside the file dialog exactly one
  // selection waits. Both re-entered calls leave the log empty and the label unset, although the
  // service had ended and a selection was waiting.
  controller.on_event(selections);
  // The file dialog, then the box: nothing checked, nothing handled.
  EXPECT_EQ(seen_inside, (std::vector<std::string>{"0 logged, 1 waiting, []", "0 logged, 1 waiting, []"}));
  // The outer call goes on to the waiting kAutostart after the box closes; the label gains the
  // check mark because the autostart file sits in the fresh directory and starts absent.
  EXPECT_EQ(desktop_.autostart_text, "Démarrer avec la session ✓");  // handled after the box
  EXPECT_TRUE(selections.empty());
  desktop_.inside_dialog = nullptr;
  std::deque<MenuItem> none;
  controller.on_event(none);
  // Only the next ordinary call notices the ended service and, a profile still existing, starts it
  // again.
  EXPECT_EQ(processes_.log, std::vector<std::string>{"start"});  // the next check restarts it
}

// Toggling creates the autostart file, then removes it. The Exec line quotes the path, which
// contains a space, while TryExec carries it unquoted; the label follows the state.
TEST_F(TrayTest, AutostartTogglesAndRefusesWhatIsNotAFile) {
  EXPECT_FALSE(autostart_enabled(paths_));
  run({MenuItem::kAutostart});
  EXPECT_TRUE(autostart_enabled(paths_));
  EXPECT_EQ(desktop_.autostart_text, "Démarrer avec la session ✓");
  EXPECT_NE(read_whole_file(paths_.autostart_file)->find("Exec=\"/opt/plenda/bin/plenda tray\"\n"), std::string::npos);
  EXPECT_NE(read_whole_file(paths_.autostart_file)->find("\nTryExec=/opt/plenda/bin/plenda tray\n"), std::string::npos);
  run({MenuItem::kAutostart});
  EXPECT_FALSE(autostart_enabled(paths_));
  EXPECT_FALSE(fs::exists(paths_.autostart_file));
  EXPECT_EQ(desktop_.autostart_text, "Démarrer avec la session");

  // A directory at the autostart path counts as off. Toggling then fails with a message, and the
  // label is cleared beforehand to show that no new text was set.
  fs::create_directories(paths_.autostart_file);  // not a regular file: off
  EXPECT_FALSE(autostart_enabled(paths_));
  desktop_.autostart_text.clear();
  run({MenuItem::kAutostart});
  EXPECT_EQ(desktop_.messages, std::vector<std::string>{"Réglage impossible : Is a directory (os error 21)"});
  EXPECT_EQ(desktop_.autostart_text, "");
}

// The sequence covers a cancelled dialog, a profile without display_name, a missing file, a valid
// file with an extra field, reordered keys and a trailing newline, and an import of the profile
// onto itself; five messages follow in that order.
TEST_F(TrayTest, ImportKeepsTheBytesAndRefusesBadProfiles) {
  const std::string old_profile = R"({"instance_url":"u","token":"t","display_name":"Ancien"})";
  write(paths_.profile_file, old_profile);
  run({MenuItem::kImport});  // cancelled
  const std::string with_extra = "{\"display_name\":\"Siège\",\"token\":\"t\",\"instance_url\":\"u\",\"x\":[1]}\n";
  write(dir_ / "new.plendaprofile", with_extra);
  write(dir_ / "bad.plendaprofile", R"({"instance_url":"u","token":"t"})");
  desktop_.chosen = (dir_ / "bad.plendaprofile").string();
  run({MenuItem::kImport});
  // Neither the cancel nor the rejected file touched the profile already in place.
  EXPECT_EQ(read_whole_file(paths_.profile_file).value(), old_profile);
  desktop_.chosen = (dir_ / "absent.plendaprofile").string();
  run({MenuItem::kImport});
  desktop_.chosen = (dir_ / "new.plendaprofile").string();
  run({MenuItem::kImport});
  // The copy keeps the bytes as they are: key order, the unknown field and the final newline.
  EXPECT_EQ(read_whole_file(paths_.profile_file).value(), with_extra);
  struct stat st;
  ASSERT_EQ(::stat(paths_.profile_file.c_str(), &st), 0);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the token
  desktop_.chosen = paths_.profile_file;  // onto itself
  run({MenuItem::kImport});
  EXPECT_EQ(read_whole_file(paths_.profile_file).value(), with_extra);
  EXPECT_EQ(desktop_.messages,
            (std::vector<std::string>{
                "Import impossible : import annulé",
                "Import impossible : missing field `display_name` at line 1 column 32",
                "Import impossible : No such file or directory (os error 2)",
                "Profil « Siège » importé.\nInstallez l'intégration pour terminer.",
                "Profil « Siège » importé.\nInstallez l'intégration pour terminer."}));
  // No import, whether it succeeded or failed, started or stopped the service.
  EXPECT_TRUE(processes_.log.empty());  // the import leaves the service alone
}

// Supervision with real processes: a stand-in for plenda-sync that says
// which run it is and ends.
TEST_F(TrayTest, EndedServiceIsRestartedWhileAProfileExists) {
  // Each run prints its argument and pid, writes one line to stderr and ends at once, so every
  // "run serve" in the log counts one start by the controller.
  auto [processes, supervising] = supervise("#!/bin/sh\necho \"run $1 $$\"\necho \"err $$\" >&2\n");
  TrayController& controller = *supervising;
  std::deque<MenuItem> none;
  // Polls up to 500 times at 10 ms, running the handler each round so the ended service is noticed
  // and started again; it returns 0 on timeout so the expectation fails.
  auto wait_for_runs = [&](std::size_t runs) {
    for (int i = 0; i < 500; ++i) {
      controller.on_event(none);
      auto text = read_whole_file(paths_.serve_log);
      std::size_t count = 0;
      // `at` moves one past each match, so the next find does not count the same occurrence again.
      for (std::size_t at = 0; text && (at = text->find("run serve", at)) != std::string::npos; ++at) ++count;
      if (count >= runs) return count;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::size_t{0};
  };
  EXPECT_GE(wait_for_runs(2), 2u);
  const std::string log = read_whole_file(paths_.serve_log).value();
  // The log starts with the first run's stdout and also holds its stderr, so both streams are
  // appended to serve_log.
  EXPECT_EQ(log.rfind("run serve ", 0), 0u);  // output and errors, in order
  EXPECT_NE(log.find("err "), std::string::npos);

  // Without a profile, 50 rounds let a run already under way end; then 30 more rounds must add
  // nothing to the log.
  fs::remove(paths_.profile_file);
  for (int i = 0; i < 50; ++i) {
    controller.on_event(none);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string settled = read_whole_file(paths_.serve_log).value();
  for (int i = 0; i < 30; ++i) {
    controller.on_event(none);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_whole_file(paths_.serve_log).value(), settled);  // no profile: no new run
  EXPECT_FALSE(processes->has_service());
}

TEST_F(TrayTest, QuitTerminatesTheService) {
  // The script writes its pid and then execs sleep, so the recorded pid is the long-running
  // service itself.
  auto [processes, supervising] = supervise("#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n");
  TrayController& controller = *supervising;
  Result<std::string> pid = fail("not yet");
  // Repeats until the pid file can be read, up to 500 times at 10 ms.
  for (int i = 0; i < 500 && !(pid = read_whole_file((dir_ / "pid").string())); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pid);
  const pid_t child = std::stoi(*pid);
  std::deque<MenuItem> quit{MenuItem::kQuit};
  controller.on_event(quit);
  EXPECT_EQ(desktop_.quit_status, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    // An empty line means the /proc entry is gone; state Z follows the closing parenthesis of the
    // command name. Both count as ended, since the stop does not wait.
    gone = fields.empty() || fields.find(") Z") != std::string::npos;  // ended (a zombie until reaped)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// The programs started for the user, for real: pkexec and xdg-open are
// stand-ins on PATH that say who they are; every child is reaped once ended.
TEST_F(TrayTest, StartedProgramsAreWatchedAndReaped) {
  // pkexec records its pid, then exits 126 with "Not authorized" when the refuse file exists, or
  // else runs its arguments; xdg-open records its pid and always exits 3.
  const fs::path bin = dir_ / "bin";
  write(bin / "pkexec",
        "#!/bin/sh\necho $$ > \"" + dir_.string() + "/pkexec.pid\"\n"
        "if [ -e \"" + dir_.string() + "/refuse\" ]; then echo 'Not authorized' >&2; exit 126; fi\nexec \"$@\"\n");
  write(bin / "xdg-open", "#!/bin/sh\necho $$ > \"" + dir_.string() + "/xdg-open.pid\"\n"
                          "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  testing_support::ScopedEnv path;
  // The script directory is put ahead of the existing PATH, so these scripts are found before any
  // system programs of the same name.
  path.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  // With "serve" the script records its pid and sleeps; with any other argument, as register or
  // unregister through pkexec, it prints "OK:" and the argument.
  auto [processes, supervising] = supervise(
      "#!/bin/sh\nif [ \"$1\" = serve ]; then echo $$ > \"$(dirname \"$0\")/serve.pid\"; exec sleep 600; fi\n"
      "echo \"OK: $1\"\n");
  TrayController& controller = *supervising;
  // Waits for the pid file and removes it, so the next wait for the same name sees only a newer
  // run; it gives 0 on timeout.
  auto pid_of = [&](const char* name) {
    Result<std::string> pid = fail("not yet");
    for (int i = 0; i < 500 && !(pid = read_whole_file((dir_ / name).string())); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::remove(dir_ / name);
    return pid ? std::stoi(*pid) : 0;
  };
  auto choose = [&](MenuItem item) {
    std::deque<MenuItem> selections{item};
    controller.on_event(selections);
  };
  // Runs the handler until `count` messages were shown and `pid` is gone:
  // not even a zombie.
  auto until = [&](std::size_t count, pid_t pid) {
    // Keeps running the handler until enough messages were shown and the /proc entry is gone. The
    // entry stays while the process is a zombie, so success also means it was reaped.
    for (int i = 0; i < 500 && (desktop_.messages.size() < count || fs::exists("/proc/" + std::to_string(pid))); ++i) {
      std::deque<MenuItem> none;
      controller.on_event(none);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !fs::exists("/proc/" + std::to_string(pid));
  };
  const pid_t first_service = pid_of("serve.pid");
  ASSERT_GT(first_service, 0);

  // Uninstall stops the running service, then runs pkexec; both pids must disappear, showing that
  // the stopped service and the ended elevated child are both reaped.
  choose(MenuItem::kUninstall);
  const pid_t uninstall = pid_of("pkexec.pid");
  EXPECT_TRUE(until(1, first_service));  // stopped and reaped
  EXPECT_TRUE(until(1, uninstall));
  EXPECT_FALSE(processes->has_service());

  // A refused install starts no service, since none was running when it began.
  write(dir_ / "refuse", "");
  choose(MenuItem::kInstall);
  EXPECT_TRUE(until(2, pid_of("pkexec.pid")));
  EXPECT_FALSE(processes->has_service());  // refused: no service
  fs::remove(dir_ / "refuse");
  // The accepted install starts the service, since none ran before it.
  choose(MenuItem::kInstall);
  EXPECT_TRUE(until(3, pid_of("pkexec.pid")));
  EXPECT_TRUE(processes->has_service());

  // sync_root does not exist yet, so this open produces the fourth message and no xdg-open; the
  // fifth comes from xdg-open exiting 3 once the folder exists.
  choose(MenuItem::kOpen);  // no folder yet: nothing started
  fs::create_directories(paths_.sync_root);
  choose(MenuItem::kOpen);
  EXPECT_TRUE(until(5, pid_of("xdg-open.pid")));

  EXPECT_EQ(desktop_.messages,
            (std::vector<std::string>{
                "Intégration désinstallée.", "Installation impossible : ShellExecute runas a échoué (code 126)",
                "Intégration installée. « Plenda » apparaît dans le gestionnaire de fichiers.",
                "Ouverture impossible : " + paths_.sync_root + " : No such file or directory (os error 2)",
                "Ouverture impossible : aucun programme ne sait ouvrir les dossiers (xdg-open, code 3)"}));
  // What the started programs said is in the tray's log.
  const std::string log = read_whole_file(paths_.tray_log).value_or("");
  // Output of the elevated commands and of xdg-open goes to the tray's log.
  for (const char* said : {"OK: unregister", "Not authorized", "OK: register", "no method available"}) {
    EXPECT_NE(log.find(said), std::string::npos) << said << " in " << log;
  }
  // Quitting stops the service that is still asleep.
  choose(MenuItem::kQuit);
}

// `cmake --install --prefix` anywhere: the installed launcher names the
// installed tray by its full path, and skips it when it is gone.
TEST_F(TrayTest, InstalledLauncherNamesTheInstalledTray) {
  // The prefix contains a space, so the Exec line must quote the installed path.
  const fs::path prefix = dir_ / "opt plenda";
  const auto installed = testing_support::run_process(
      {PLENDA_CMAKE, "--install", PLENDA_BUILD_DIR, "--component", "tray", "--prefix", prefix.string()});
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  const std::string tray = (prefix / "bin" / "plenda-tray").string();
  EXPECT_EQ(::access(tray.c_str(), X_OK), 0);
  const std::string entry = read_whole_file((prefix / "share/applications/plenda-tray.desktop").string()).value_or("");
  EXPECT_NE(entry.find("\nExec=\"" + tray + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nTryExec=" + tray + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/256x256/apps/plenda.png"));
}

// The real binary, without a display.
class TrayBinaryTest : public TrayTest {
 protected:
  // The offscreen Qt platform lets the binary run without a display; HOME and the other locations
  // point into the test directory, so the profile, logs and sync root all land there.
  testing_support::EnvChanges env() const {
    return {{"QT_QPA_PLATFORM", "offscreen"}, {"HOME", dir_.string()},   {"USERPROFILE", dir_.string()},
            {"LOCALAPPDATA", (dir_ / "local").string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"PLENDA_PROFILE", std::nullopt}, {"PLENDA_SERVE_SECS", std::nullopt}};
  }
  // Waits up to 1000 rounds of 10 ms for "run: tray built" in the tray log; it returns either way,
  // so callers check running() themselves.
  std::unique_ptr<testing_support::BackgroundProcess> start_tray() {
    auto tray = std::make_unique<testing_support::BackgroundProcess>(
        std::vector<std::string>{PLENDA_TRAY_BIN}, env(), (dir_ / "tray.out").string(), (dir_ / "tray.err").string());
    for (int i = 0; i < 1000; ++i) {
      auto log = read_whole_file((dir_ / ".plenda" / "tray.log").string());
      if (log && log->find("run: tray built") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tray;
  }
};

// A second start while the first runs exits with status 0 after logging that another instance
// runs; the whole log is compared. After 300 ms there is still no serve.log, since no profile
// exists.
TEST_F(TrayBinaryTest, OneInstanceAndNoServiceWithoutProfile) {
  auto first = start_tray();
  ASSERT_TRUE(first->running()) << first->err();
  const auto second = testing_support::run_process({PLENDA_TRAY_BIN}, env());
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(read_whole_file((dir_ / ".plenda" / "tray.log").string()).value(),
            "--- run: start\nrun: event_loop built\nrun: menu built\nrun: tray built\n"
            "--- run: start\nrun: another instance already running — exit\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(dir_ / ".plenda" / "serve.log"));  // no profile: no plenda-sync
  EXPECT_TRUE(first->running());
  first->signal(SIGTERM);
  first->wait();
}

// A profile that is not JSON still starts the service, whose log then reports the parse error.
TEST_F(TrayBinaryTest, InvalidProfileStillStartsTheService) {
  write(dir_ / ".plenda" / "hq.plendaprofile", "not json");
  auto tray = start_tray();
  // The service starts, fails on the profile, and says so in its log.
  bool reported = false;
  for (int i = 0; i < 1000 && !reported; ++i) {
    auto log = read_whole_file((dir_ / ".plenda" / "serve.log").string());
    reported = log && log->find("ERR: expected value at line 1 column 2") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reported) << tray->err();
  tray->signal(SIGTERM);
  tray->wait();
}

// The children of `parent` that run `program`.
std::vector<pid_t> children_running(pid_t parent, const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The command name sits in parentheses and may hold spaces or parentheses, so fields are read
    // after the last ')'; close + 2 skips it and the following space.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    // After the name come the state character, then the parent pid.
    fields >> state >> ppid;
    // Only the first 15 characters of the program are compared, as the kernel keeps the command
    // name that short.
    if (ppid == parent && text.find("(" + program.substr(0, 15) + ")") != std::string::npos) {
      out.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return out;
}

// Whatever fails, the token shows in none of the logs the tray keeps.
TEST_F(TrayBinaryTest, TheTokenReachesNoLog) {
  // Without usable FUSE the test is skipped, except when CI is "true", where that is a failure.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "/dev/fuse is not usable";
    GTEST_SKIP() << "/dev/fuse is not usable";
  }
  devserver::DevServer server;  // it wants another token: every request is refused
  ASSERT_TRUE(server.start());
  server.add_workspace("W", "w1");
  const std::string token = "jeton-TR3S-secret-42";
  write(dir_ / ".plenda" / "hq.plendaprofile",
        R"({"instance_url":")" + server.url() + R"(","token":")" + token + R"(","display_name":"Essai"})");
  auto tray = start_tray();
  // The sync root under LOCALAPPDATA, where the service mounts its FUSE file system.
  const fs::path sync_root = dir_ / "local" / "Plenda" / "HQ";
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    auto log = read_whole_file((dir_ / ".plenda" / "serve.log").string());
    // The service is waited for until its log says it is active; only then is the listing made.
    refused = log && log->find("Service actif") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  std::error_code ignored;
  (void)fs::directory_iterator(sync_root, ignored);  // a listing, refused too
  // Waits until the server has seen at least two requests, so both kinds of refusal were logged.
  for (int i = 0; i < 500 && server.requests().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The service pids are collected before the tray ends, so any left running can be signalled
  // after it.
  const auto services = children_running(tray->pid(), "plenda-sync");
  tray->signal(SIGTERM);
  tray->wait();
  for (pid_t service : services) ::kill(service, SIGTERM);
  // Waits for the first service to vanish before the mount is detached.
  for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(services.empty() ? 0 : services[0])); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testing_support::abort_and_detach_mounts(sync_root.string());

  const std::string serve_log = read_whole_file((dir_ / ".plenda" / "serve.log").string()).value_or("");
  // The 401 in the log shows the requests really were refused, so the checks below cover logs that
  // hold error output.
  EXPECT_NE(serve_log.find("401 Unauthorized"), std::string::npos) << serve_log;
  for (const char* log : {".plenda/serve.log", ".plenda/tray.log", "tray.out", "tray.err"}) {
    EXPECT_EQ(read_whole_file((dir_ / log).string()).value_or("").find(token), std::string::npos) << log;
  }
  // The token appears in no request target either.
  for (const auto& request : server.requests()) EXPECT_EQ(request.target.find(token), std::string::npos);
}

}  // namespace
}  // namespace plenda
