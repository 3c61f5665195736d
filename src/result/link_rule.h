// link_rule.h - which symbolic links a run follows to a file it writes.
//
// A link is followed to write through it only when every link on the way to
// the file (the last component of the path and the links it leads through;
// the directories on the way are not judged) belongs to the user running
// the tool, to the owner of the file it finally names, or to root. So a
// link that another user planted (in /tmp, or in a directory of hers that
// root cleans) never leads a run to someone else's file, whatever the
// kernel's own protection of links covers; one's own links into a
// collection, and /dev/stdin, keep working. Reading follows links as any
// reader does.

#ifndef RESULT_LINK_RULE_H_
#define RESULT_LINK_RULE_H_

#include <string>

namespace kasslint {

/// Where the links at the end of a path lead, for writing.
struct LinkWalk {
  enum class End {
    Followed,  ///< `path` is the file's own path, its last component no link
    Refused,   ///< `refusedLink` is a link the rule does not follow
    Failed,    ///< a link could not be read, or too many follow each other (errno)
  };
  End end = End::Failed;
  /// The path with every link at its end followed (Followed and Refused):
  /// the file itself, or where a file would be made when nothing stands
  /// there.
  std::string path;
  /// The first link on the way that the rule does not follow, as reached.
  std::string refusedLink;
};

/// Follows the symbolic links at the end of `path` by the rule above.
LinkWalk followLinksForWriting(const std::string& path);

/// Why a run does not write through `link`, as its error line says it.
std::string refusalOf(const std::string& link);

}  // namespace kasslint

#endif  // RESULT_LINK_RULE_H_
