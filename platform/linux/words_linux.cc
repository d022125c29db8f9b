#include "platform/words.h"

namespace plenda {

// register puts the sync root in the file manager's sidebar as a bookmark;
// start with the desktop is an XDG autostart entry, read at each login.
const PlatformWords kPlatformWords = {
    .open_sync_root_item = "Ouvrir dans le gestionnaire de fichiers",
    .autostart_item = "Démarrer avec la session",
    .installed_message = "Intégration installée. « Plenda » apparaît dans le gestionnaire de fichiers.",
    .serve_open_hint = "    Ouvre ce dossier dans le gestionnaire de fichiers : les workspaces Plenda",
    .register_hint = "    (ouvrez une nouvelle fenêtre du gestionnaire de fichiers si l'entrée n'apparaît pas "
                     "tout de suite)",
};

}  // namespace plenda
