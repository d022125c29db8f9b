// plenda-tray: the notification-area icon that keeps `plenda-sync serve`
// running and offers the menu. Qt only draws; TrayController decides.

#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <map>

#include "tray/controller.h"
#include "tray/platform.h"

namespace plenda {
namespace {

class QtDesktop final : public DesktopPort {
 public:
  void show_message(const std::string& text) override {
    QMessageBox box(QMessageBox::Information, "Plenda", QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
  }
  std::optional<std::string> choose_profile_file() override {
    const QString file = QFileDialog::getOpenFileName(nullptr, "Importer un profil Plenda", QString(),
                                                      "Profil Plenda (*.plendaprofile)");
    if (file.isEmpty()) return std::nullopt;
    return file.toStdString();
  }
  void set_item_text(MenuItem item, const std::string& text) override {
    if (auto it = actions.find(item); it != actions.end()) it->second->setText(QString::fromStdString(text));
  }
  void quit(int status) override { QCoreApplication::exit(status); }

  std::map<MenuItem, QAction*> actions;
};

int run(int argc, char** argv) {
  const TrayPaths paths = tray_paths();
  log_line(paths, "--- run: start");
  // The lock is taken before Qt starts, so a second instance leaves with status 0 without building
  // anything.
  if (!take_single_instance_lock()) {
    log_line(paths, "run: another instance already running — exit");
    return 0;
  }
  QApplication app(argc, argv);
  // With no window of its own, closing a message box would otherwise count as closing the last
  // window and end the event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  log_line(paths, "run: event_loop built");

  QtDesktop desktop;
  std::unique_ptr<ProcessPort> processes = make_process_port();
  TrayController controller(paths, desktop, *processes);
  // The menu picks not yet handled, appended by each action's handler and handed to
  // controller.on_event.
  std::deque<MenuItem> selections;
  // The handler runs at least every three seconds, even with no user action,
  // and more often while a program started for the user is watched, so that
  // its outcome shows soon after it ends.
  QTimer timer;
  // Each call rearms the timer, so the next tick is counted from the last event: 200 ms while
  // controller.watching() is true, otherwise 3000 ms.
  auto handle_events = [&] {
    controller.on_event(selections);
    timer.start(controller.watching() ? 200 : 3000);
  };

  QMenu menu;
  for (const MenuRow& row : controller.menu()) {
    if (row.separator) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(QString::fromStdString(row.text));
    action->setEnabled(row.enabled);
    desktop.actions[row.item] = action;
    // The item is copied for the lambda because `row` does not outlive the loop; `selections` and
    // `handle_events` are captured by reference and live until exec returns.
    const MenuItem item = row.item;
    QObject::connect(action, &QAction::triggered, [&, item] {
      selections.push_back(item);
      handle_events();
    });
  }
  log_line(paths, "run: menu built");

  // The icon comes from the Qt resources; if it cannot be decoded, run returns 1 before
  // controller.start, so the service is never started.
  const QImage image(":/plenda.png");
  if (image.isNull()) {
    log_line(paths, "run: tray build FAILED: décodage de l'icône Plenda");
    std::fputs("ERR: décodage de l'icône Plenda\n", stderr);
    return 1;
  }
  QSystemTrayIcon tray(QIcon(QPixmap::fromImage(image)));
  tray.setToolTip("Plenda");
  tray.setContextMenu(&menu);
  tray.show();
  log_line(paths, "run: tray built");

  controller.start();
  QObject::connect(&timer, &QTimer::timeout, handle_events);
  timer.start(3000);
  // Returns the status that QtDesktop::quit passed to QCoreApplication::exit.
  return QApplication::exec();
}

}  // namespace
}  // namespace plenda

int main(int argc, char** argv) { return plenda::run(argc, argv); }
