/*
 * Fills the platform words with the Windows texts, naming the Explorer and the start of a Windows
 * session in the tray's and commands' French messages.
 */
#include "platform/words.h"

namespace plenda {

// Both hints keep the four leading spaces the header asks of them.
const PlatformWords kPlatformWords = {
    .open_sync_root_item = "Ouvrir dans l'Explorateur",
    .autostart_item = "Démarrer avec Windows",
    .installed_message = "Intégration installée. « Plenda » apparaît dans l'Explorateur.",
    .serve_open_hint = "    Ouvre l'Explorateur sur ce dossier : les workspaces Plenda",
    .register_hint = "    (redémarrez l'Explorateur si l'entrée n'apparaît pas tout de suite)",
};

}  // namespace plenda
