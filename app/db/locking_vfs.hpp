// The file layer every connection of this program opens its databases through: SQLite's own
// default layer with one change, made because a process's record locks on a file belong to
// the process, not to the descriptor that took them, and every close of any descriptor of the
// file drops them all.
//
// SQLite's layer knows this and keeps a descriptor open while another connection of the
// process holds a lock on the same file. But its close looks for such locks, lets go of the
// file's lock mutex, unmaps the file (which takes long for a large memory map) and only then
// closes the descriptor; a connection of another thread that takes its first lock on the file
// in that time has it dropped by the close without knowing. Its process then reads and writes
// believing it holds a lock it does not, and another process concludes it is alone: it
// checkpoints and deletes the write-ahead log and its shared memory while the first still uses
// them, and the database loses pages. Here a file's close, lock and unlock take turns under
// one mutex per file of the process, so that no lock can be taken inside a close.
//
//   install_locking_vfs();  // once, before the first database is opened
#pragma once

#include <cstdint>
#include <string>

namespace kovrin::app {

// Registers the layer as SQLite's default, wrapping the default there was. Idempotent and
// safe to call from several threads; a failure to register leaves SQLite's default in place
// and is reported by the return value (false).
bool install_locking_vfs() noexcept;

// Whether the file of device `dev` and inode `ino` is a database that a connection of this
// process has open through the layer, or the rollback journal, write-ahead log or shared
// memory beside such a database. A descriptor of its own that code outside SQLite opens on
// one of these files drops, when it is closed, every lock the connections hold on it: such
// code asks this first: the layer installs it as base/file_door.hpp's test, through which every
// other file of the program is opened.
bool is_open_database_file(std::uint64_t dev, std::uint64_t ino);

// The layer also refuses to open a database named by a link, or a file with a second name (a
// hard link), and a journal, write-ahead log or shared memory that is either: the other name
// may be another database's, a library's index, that the connection would then write into.
// Why the last open on this thread was refused (Chinese, the path not included), or empty;
// taking it clears it.
std::string take_open_refusal();

// The layer's registered name.
inline constexpr const char* kLockingVfsName = "kovrin-unix";

}  // namespace kovrin::app
