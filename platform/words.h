// The words that name the operating system's own parts (its file manager,
// the start of a user's session) in texts shown to the user: Windows users
// read "Explorateur", Linux users read what their desktop calls these parts.

#ifndef PLENDA_PLATFORM_WORDS_H_
#define PLENDA_PLATFORM_WORDS_H_

namespace plenda {

struct PlatformWords {
  const char* open_sync_root_item;  // the tray's menu item that opens the sync root
  const char* autostart_item;       // the tray's start-at-login item, without its check mark
  const char* installed_message;    // the tray's box once the integration is installed
  const char* serve_open_hint;      // serve's first help line (four spaces first)
  const char* register_hint;        // register's last line (four spaces first)
};

extern const PlatformWords kPlatformWords;

}  // namespace plenda

#endif  // PLENDA_PLATFORM_WORDS_H_
