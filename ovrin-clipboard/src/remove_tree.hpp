#pragma once
// Removing a directory tree of any depth. A recursive walk holds a descriptor for every
// level, so a tree deeper than the descriptor limit (a peer can have one made by offering
// a deep enough path) could never be removed: this walk keeps two open at a time.

#include <string>
#include <system_error>

namespace ovrin::clipboard {

// Removes `name` below the open directory `parent` with everything inside, never
// following a symbolic link (a link is removed itself). Goes on past failures and returns
// the first; "not found" when `name` is not there. The walk climbs back up through "..",
// checking each step against the way down, and stops when the tree was moved meanwhile.
[[nodiscard]] std::error_code remove_tree(int parent, const std::string& name);

}  // namespace ovrin::clipboard
