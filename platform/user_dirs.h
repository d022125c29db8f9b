// The user's folders and the platform's path syntax.

#ifndef PLENDA_PLATFORM_USER_DIRS_H_
#define PLENDA_PLATFORM_USER_DIRS_H_

#include <string>
#include <string_view>

namespace plenda {

// The platform's path separator: '/' on Linux, '\' on Windows.
char path_separator();

// Joins two path parts, inserting the separator unless `left` is empty or
// already ends with one.
std::string join_path(std::string_view left, std::string_view right);

// The folder for per-user application data, under which the sync root lies.
// "." when the environment names none.
std::string local_app_data_dir();

// The user's home folder, under which the profile lies; "." when unknown.
std::string user_profile_dir();

// The folder for per-user configuration ($XDG_CONFIG_HOME, else
// $HOME/.config on Linux).
std::string user_config_dir();

}  // namespace plenda

#endif  // PLENDA_PLATFORM_USER_DIRS_H_
