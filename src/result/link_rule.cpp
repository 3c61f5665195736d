// link_rule.cpp - which symbolic links a run follows to a file it writes.

#include "result/link_rule.h"

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kasslint {

namespace {

/// Links followed one after the other before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

/// A link met on the way, and whose it is.
struct Link {
  std::string path;
  uid_t owner;
};

/// `target`, read from the link at `link`, as a path from where `link` is.
std::string besideLink(const std::string& link, const std::string& target) {
  if (target.starts_with('/')) return target;
  const std::size_t slash = link.find_last_of('/');
  if (slash == std::string::npos) return target;
  return link.substr(0, slash + 1) + target;
}

}  // namespace

LinkWalk followLinksForWriting(const std::string& path) {
  LinkWalk walk;
  std::vector<Link> links;
  std::optional<uid_t> fileOwner;
  std::string current = path;
  for (int followed = 0;; ++followed) {
    struct stat entry {};
    if (::lstat(current.c_str(), &entry) != 0) {
      // Nothing there: a file would be made at the end of the way.
      if (errno != ENOENT) return walk;
      break;
    }
    if (!S_ISLNK(entry.st_mode)) {
      fileOwner = entry.st_uid;
      break;
    }
    if (followed == kMaxLinks) {
      errno = ELOOP;
      return walk;
    }
    links.push_back({current, entry.st_uid});
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) return walk;
    if (static_cast<std::size_t>(length) >= target.size()) {
      errno = ENAMETOOLONG;
      return walk;
    }
    target.resize(static_cast<std::size_t>(length));
    current = besideLink(current, target);
  }
  walk.path = current;
  walk.end = LinkWalk::End::Followed;
  const uid_t user = ::geteuid();
  for (const Link& link : links) {
    if (link.owner == user || link.owner == 0 || link.owner == fileOwner) continue;
    walk.end = LinkWalk::End::Refused;
    walk.refusedLink = link.path;
    break;
  }
  return walk;
}

std::string refusalOf(const std::string& link) {
  return "will not write through the symbolic link " + link +
         ": it belongs to neither you nor the file's owner";
}

}  // namespace kasslint
