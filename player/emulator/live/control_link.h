#pragma once

#include <string>
#include <vector>

namespace qen {

// The two messages the action runner sends to the control system. The
// WebSocket client implements it; the runner holds it without owning it.
class ControlLink {
 public:
  virtual ~ControlLink() = default;
  virtual void sendUpdate(const std::string& linkId, const std::string& value) = 0;
  virtual void requestPageStates(const std::string& pageId, const std::vector<std::string>& linkIds) = 0;
  // Whether a value sent now goes anywhere at all: the link has started a
  // connection attempt and has not been disposed of. (A value sent while the
  // link waits between attempts is still lost.)
  virtual bool canSend() const { return true; }
};

}  // namespace qen
