#include "app/command_table_cloud/command_table_cloud.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "app/account/command_rows.hpp"
#include "app/dispatch/command_registry.hpp"
#include "app/drive_conflicts/command_rows.hpp"
#include "app/login/command_rows.hpp"
#include "app/sync_commands/command_rows.hpp"
#include "app/sync_pull/command_rows.hpp"

namespace kovrin::app {

std::vector<CommandEntry> command_table_cloud() {
  std::vector<CommandEntry> t;
  append_command_table_cloud(t);
  return t;
}

void append_command_table_cloud(std::vector<CommandEntry>& t) {
  CommandRegistry registry;
  // Sign-in and the login session.
  register_login_commands(registry);
  // The avatar stands among the session commands, after the refresh.
  {
    CommandRegistry avatar;
    register_account_avatar_command(avatar);
    auto login_rows = std::move(registry).take();
    auto at = std::find_if(login_rows.begin(), login_rows.end(),
                           [](const CommandEntry& e) { return e.name == "auth_refresh_session"; });
    if (at != login_rows.end()) ++at;
    auto avatar_rows = std::move(avatar).take();
    login_rows.insert(at, std::make_move_iterator(avatar_rows.begin()),
                      std::make_move_iterator(avatar_rows.end()));
    for (auto& e : login_rows) registry.add(std::move(e));
  }
  // The account pages, the administrator configuration, contributions and WeChat.
  register_account_commands(registry);
  // The library's sync status, then the cloud conflict copies that pulls leave: their
  // resolution, the sync runs and the registration, then the conflicts' listing.
  register_sync_status_command(registry);
  register_sync_conflict_resolution_command(registry);
  register_sync_run_commands(registry);
  register_sync_conflict_list_command(registry);
  // The cloud-drive conflict copies and the recoverable deletions of the open library.
  register_drive_conflict_commands(registry);
  auto rows = std::move(registry).take();
  t.insert(t.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace kovrin::app
