// files_in_progress.cpp - the files a tape has in progress, and the one
// decision made of every intact block.

#include "passes/files_in_progress.h"

namespace kasslint {

BlockKey FilesInProgress::nameOf(const BlockKey& key) {
  BlockKey name = key;
  name.number = 0;
  return name;
}

std::size_t FilesInProgress::inProgress(const BlockKey& key) const {
  // Between files no name is in progress: no hash to compute.
  if (byName.empty()) return files.size();
  const auto found = byName.find(nameOf(key));
  if (found == byName.end()) return files.size();
  return static_cast<std::size_t>(found->second - frontSerial);
}

Decision FilesInProgress::decide(const IntactBlock& block) const {
  return decideAt(block, inProgress(block.key));
}

Decision FilesInProgress::decideAt(const IntactBlock& block, std::size_t mine) const {
  if (mine < files.size()) {
    if (block.key.number != files[mine].expected) return {Keep::Drop, Why::OutOfSequence};
    return {mine == 0 ? Keep::Write : Keep::Hold, Why::NextBlock};
  }
  if (block.key.number != 0)
    return insideFile() ? Decision{Keep::Drop, Why::OtherFile}
                        : Decision{Keep::NotInFile, Why::NoFile};
  if (!insideFile()) return {Keep::Write, Why::BeginsFile};
  if (block.beginsComplete) return {Keep::Hold, Why::BeginsHeldFile};
  return {Keep::Drop, Why::IncompleteRecording};
}

Decision FilesInProgress::meet(const IntactBlock& block, std::uint64_t ticket,
                               std::vector<DueBlock>& due) {
  due.clear();
  const std::size_t position = inProgress(block.key);
  const Decision decision = decideAt(block, position);
  if (decision.keep != Keep::Write && decision.keep != Keep::Hold) return decision;

  const bool begins = position == files.size();
  if (begins) {
    files.emplace_back();
    files.back().name = nameOf(block.key);
  }
  take(position, block, begins);
  File& file = files[position];
  if (decision.keep == Keep::Hold) {
    file.held.push_back(ticket);
    return decision;
  }

  due.push_back({ticket, false, file.state});
  if (file.state != FileEnd::Continues) release(due);
  // Every block but the last of those due now has more after it; the last
  // has, where any file is still to be written.
  for (DueBlock& next : due) next.toneAfter = true;
  due.back().toneAfter = insideFile();
  return decision;
}

void FilesInProgress::take(std::size_t position, const IntactBlock& block, bool begins) {
  File& file = files[position];
  file.state = endAfter(block);
  if (file.state == FileEnd::Continues) {
    file.expected = std::uint32_t{block.key.number} + 1;
    byName[file.name] = frontSerial + position;
    return;
  }
  // A file that has ended is no longer in progress, held or not: a further
  // recording of its name begins a file of its own.
  if (!begins) byName.erase(file.name);
}

void FilesInProgress::release(std::vector<DueBlock>& due) {
  popFront();
  while (!files.empty()) {
    File& next = files.front();
    for (const std::uint64_t ticket : next.held) due.push_back({ticket, false, FileEnd::Continues});
    next.held.clear();
    if (next.state == FileEnd::Continues) return;
    // A held file began with a kept block, so its line ends on one.
    due.back().end = next.state;
    popFront();
  }
}

void FilesInProgress::popFront() {
  files.pop_front();
  frontSerial += 1;
}

}  // namespace kasslint
