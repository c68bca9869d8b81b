#include "link_walk.h"

#include <array>
#include <cstring>

namespace bk {
namespace {

// A way along symbolic links: each step looked at before it is taken, as the system would take
// it, with the owner of every link met, also of those in the directories of a link's target.
// Each step is reached through no link, so that none is passed unseen.
constexpr std::size_t PathSize = 4096;
constexpr std::size_t MaxLinks = 40;  // as many as the system follows for one name
struct LinkMet {
  std::uint32_t owner = 0;
  // For a link of more than one name: whether it and the directory it lies in are the runner's.
  bool othersMayHaveNamed = false;
};
struct LinkWay {
  std::array<LinkMet, MaxLinks> links;
  std::size_t count = 0;
};

// Replaces the first `taken` bytes of the `length` bytes at `rest` with `target`.
bool Splice(std::array<char, PathSize>& rest, std::size_t& length, std::size_t taken,
            const char* target, std::size_t targetLength) {
  if (targetLength + length - taken >= PathSize) return false;
  std::memmove(rest.data() + targetLength, rest.data() + taken, length - taken);
  std::memcpy(rest.data(), target, targetLength);
  length = targetLength + length - taken;
  rest[length] = '\0';
  return true;
}

// A link of more than one name, other than one of the runner's own in a directory of the
// runner's own. `directory` leads through no link to the directory the link lies in ("" for
// the current one).
bool OthersMayHaveNamed(const FileStatus& link, const char* directory) {
  if (link.names <= 1) return false;
  if (link.permissions.owner != os::EffectiveUser()) return true;
  FileStatus place;
  return os::LookAt(directory[0] == '\0' ? "." : directory, false, place) != 0 ||
         place.permissions.owner != os::EffectiveUser();
}

// Follows the symbolic link `name` to the file at the end of its chain.
os::ErrorCode Follow(const char* name, FileStatus& end, LinkWay& way) {
  // `walked` leads to a file through no link; `rest` is the way still to go from there.
  std::array<char, PathSize> walked{}, rest{}, step{}, target{};
  std::size_t nameLength = std::strlen(name), walkedLength = 0;
  if (nameLength >= PathSize) return os::NameTooLong;
  for (std::size_t i = 0; i < nameLength; ++i)
    if (name[i] == '/') walkedLength = i + 1;
  std::memcpy(walked.data(), name, walkedLength);
  std::size_t restLength = nameLength - walkedLength, at = 0;
  std::memcpy(rest.data(), name + walkedLength, restLength);
  bool reached = false;
  for (;;) {
    while (at < restLength && rest[at] == '/') ++at;
    // A target that is the root itself.
    if (at == restLength) return reached ? 0 : os::LookAt(walked.data(), false, end);
    std::size_t next = at;
    while (next < restLength && rest[next] != '/') ++next;
    step = walked;
    std::size_t stepLength = walkedLength;
    if (stepLength > 0 && step[stepLength - 1] != '/') step[stepLength++] = '/';
    if (stepLength + next - at >= PathSize) return os::NameTooLong;
    std::memcpy(step.data() + stepLength, rest.data() + at, next - at);
    stepLength += next - at;
    step[stepLength] = '\0';
    FileStatus status;
    // A link on the way to the step, where the walk found none: someone is moving files here.
    if (os::ErrorCode code = os::LookAtStep(step.data(), status, target.data(), target.size()))
      return code == os::TooManyLinks ? os::Busy : code;
    if (status.kind != os::FileKind::SymbolicLink) {
      walked = step;
      walkedLength = stepLength;
      at = next;
      end = status;
      reached = true;
      continue;
    }
    if (way.count == MaxLinks) return os::TooManyLinks;
    way.links[way.count++] =
        LinkMet{status.permissions.owner, OthersMayHaveNamed(status, walked.data())};
    if (!Splice(rest, restLength, next, target.data(), std::strlen(target.data())))
      return os::NameTooLong;
    at = 0;
    reached = false;
    // A target from the root starts there; any other in the link's own directory.
    if (rest[0] == '/') {
      walked[0] = '/';
      walkedLength = 1;
    }
  }
}

bool Trusted(const LinkWay& way, const FileStatus& end) {
  for (std::size_t i = 0; i < way.count; ++i) {
    const LinkMet& link = way.links[i];
    if (link.othersMayHaveNamed) return false;
    if (link.owner != os::EffectiveUser() && link.owner != end.permissions.owner &&
        link.owner != os::SystemUser)
      return false;
  }
  return true;
}

}  // namespace

os::ErrorCode Resolve(const char* name, FileStatus& entry, FileStatus& end) {
  if (os::ErrorCode code = os::LookAt(name, false, entry)) return code;
  end = entry;
  if (entry.kind == os::FileKind::SymbolicLink) {
    LinkWay way;
    if (os::ErrorCode code = Follow(name, end, way)) return code;
    if (!Trusted(way, end)) return os::AccessDenied;
  }
  if (end.kind == os::FileKind::Directory) return os::IsDirectory;
  if (end.kind != os::FileKind::Regular) return os::NotRegularFile;
  return 0;
}

}  // namespace bk
