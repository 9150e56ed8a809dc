#pragma once

namespace taliq::logic {

// A SQLite VFS over the default one for the message journal's own
// connection. It writes what a commit appends to the WAL with one system call
// instead of two per page: the frames of a transaction are gathered in memory
// while SQLite writes them one piece after the other, and written out when the
// commit frame's page comes (so before the commit returns and before the WAL
// index points at them), or as soon as SQLite does anything else with the file
// (reads, syncs, truncates, writes elsewhere). A write that is not a frame
// appended at the end goes straight through. As commits append, the WAL's
// whole pages are handed to the disk every 256 KiB (writeback started, not
// waited for), so the sync before a checkpoint, which holds the journal, has
// little left to write. A commit that grows the database has that growth
// allocated first (beside the file's end, its size unchanged), and fails
// whole, as SQLITE_FULL, when the disk has no room for it: a checkpoint then
// only ever writes into room the file has, so a log that holds commits can
// always be written back and used again on a disk filled to its last page.
// Other files pass through as they are.
//
// Registered once, not as the default; the name to pass to sqlite3_open_v2,
// or null when it could not be registered (the journal then opens the file
// with the default VFS). Any thread.
const char* JournalVfsName();

// From now on no writeback is started any more (a write only writes): for the
// exits, which must not wait on a disk that has stopped answering. Any thread.
void StopJournalWriteback();

}  // namespace taliq::logic
