/*
 * Decides what may be removed after a job and writes it down for the janitor. A request passes
 * through CleanupRegistry::add, which checks its names and normalises its paths before anything is
 * stored under the rank. removal_order then merges the entries of the ranks into one per path and
 * sorts them, and janitor_records turns that list into text. The later steps lean on the earlier
 * ones: comparing paths, measuring depth and joining names are right only for what add has
 * accepted.
 */
#include "cleanup_registry.hpp"

#include <algorithm>

namespace zr {

namespace {

// Counting '/' gives the depth only for a normalised path: "/a/b" is 2, while "/a//b/" would be 4.
size_t depth_of(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

bool is_at_or_above(const std::string& path, const std::string& other) {
  if (path == other) return true;
  // The test for '/' right after the prefix keeps "/home/al" from passing as a directory above
  // "/home/alice".
  return other.size() > path.size() && other.compare(0, path.size(), path) == 0 && other[path.size()] == '/';
}

std::string why_name_refused(const std::string& name) {
  if (name == "." || name == "..") return "'" + name + "' is not a name";
  // Kept names become `find -name` operands in the janitor: a pattern's
  // characters would match more than the name.
  if (name.find_first_of("/*?[]\\") != std::string::npos) {
    return "the name '" + name + "' to keep holds '/' or a pattern's character";
  }
  return {};
}

}  // namespace

std::string normalised_cleanup_path(const std::string& path, const std::string& home, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "'" + path + "' is not an absolute path";
    return {};
  }
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    // find gives npos when no '/' follows; min turns that into the end of the text.
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    // Read lexically, ".." would name another place than the kernel's
    // walk through a symbolic link does: refused rather than guessed.
    if (part == "..") {
      *why = "'" + path + "' holds '..'";
      return {};
    }
    out += "/" + part;
  }
  // "/", "//" and "/./" all leave no component and end up here.
  if (out.empty()) {
    *why = "'/' is never removed";
    return {};
  }
  std::string why_home;
  // The home directory is read by the same rules, so that "/home/u/" and "/home/u" compare equal.
  // The empty home passed down ends the recursion after one level.
  const std::string h = home.empty() ? std::string() : normalised_cleanup_path(home, "", &why_home);
  if (!h.empty() && is_at_or_above(out, h)) {
    *why = "'" + out + "' is the home directory or above it";
    return {};
  }
  return out;
}

std::vector<std::string> comma_items(const std::string& text) {
  std::vector<std::string> items;
  size_t i = 0;
  // Each turn moves i past a comma or past the end, so the loop stops; "a,,b" gives "a" and "b",
  // as an empty stretch has end == i.
  while (i <= text.size()) {
    const size_t end = std::min(text.find(',', i), text.size());
    if (end > i) items.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return items;
}

std::string CleanupRegistry::add(int32_t rank, const CleanupRequest& r, const std::string& home) {
  if (r.files.empty() && r.dirs.empty()) return "no path to clean up was given";
  if (r.empty_only && r.leave_top && !r.recursive) {
    return "keeping the top directory and removing only empty ones below it needs recursion";
  }
  for (const std::string& name : r.ignore) {
    const std::string why = why_name_refused(name);
    if (!why.empty()) return why;
  }
  // Entries gather here first, so that a refused path returns before the registry has changed and
  // none of the request is kept.
  std::vector<CleanupEntry> taken;
  for (const auto* list : {&r.files, &r.dirs}) {
    for (const std::string& p : *list) {
      std::string why;
      CleanupEntry e;
      e.path = normalised_cleanup_path(p, home, &why);
      if (e.path.empty()) return why;
      // The address of the list tells files from directories. The flags and the names to keep are
      // copied for directories only; a file's entry keeps the defaults.
      e.dir = list == &r.dirs;
      if (e.dir) {
        e.recursive = r.recursive;
        e.empty_only = r.empty_only;
        e.leave_top = r.leave_top;
        e.ignore = r.ignore;
      }
      taken.push_back(std::move(e));
    }
  }
  // The rank's slot is created only now, so a refused request leaves empty() as it was.
  std::vector<CleanupEntry>& mine = by_rank_[rank];
  mine.insert(mine.end(), taken.begin(), taken.end());
  return {};
}

std::vector<CleanupEntry> CleanupRegistry::removal_order() const {
  // One entry a path: a rank's later registration wins over its earlier
  // one, a higher rank's over a lower's.
  std::map<std::string, CleanupEntry> files, dirs;
  // The map goes through ranks in ascending order and each rank's entries in the order they came,
  // so plain overwriting makes the latest win. Erasing the path from the other map keeps one
  // registered both as file and as directory from being listed twice.
  for (const auto& [rank, entries] : by_rank_) {
    for (const CleanupEntry& e : entries) {
      (e.dir ? dirs : files)[e.path] = e;
      (e.dir ? files : dirs).erase(e.path);
    }
  }
  std::vector<CleanupEntry> order;
  for (auto& [path, e] : files) order.push_back(e);
  std::vector<CleanupEntry> ds;
  for (auto& [path, e] : dirs) ds.push_back(e);
  // Equal depths stay in path order: "/a", "/a/b", "/c/d" becomes "/a/b", "/c/d", "/a".
  std::stable_sort(ds.begin(), ds.end(), [](const CleanupEntry& a, const CleanupEntry& b) {
    return depth_of(a.path) > depth_of(b.path);
  });
  order.insert(order.end(), ds.begin(), ds.end());
  return order;
}

std::string janitor_records(const std::vector<CleanupEntry>& order) {
  std::string out;
  for (const CleanupEntry& e : order) {
    std::string what = e.dir ? "d" : "f";
    if (e.recursive) what += 'r';
    if (e.empty_only) what += 'e';
    if (e.leave_top) what += 'l';
    std::string keep;
    // '/' can join the names because add refuses any name that holds one. A recursive directory
    // "/tmp/x" that stays and keeps "a" and "b" gives the fields "drl", "/tmp/x" and "a/b".
    for (const std::string& n : e.ignore) keep += (keep.empty() ? "" : "/") + n;
    // find refuses an empty -name operand: "/" stands for none.
    if (keep.empty()) keep = "/";
    out += what + '\0' + e.path + '\0' + keep + '\0';
  }
  return out;
}

}  // namespace zr
