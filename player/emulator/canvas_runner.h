#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/task.h"

namespace qen {

// What the canvas and page navigation need from the project's action runner.
class CanvasRunner {
 public:
  virtual ~CanvasRunner() = default;

  // "Type Feedback" is "Local" or absent.
  virtual bool isLocalFeedback(const Json& element) const;
  // Shows `stateKey` on an element with local feedback.
  virtual Task<void> applyLocalFeedbackState(Json* element, std::string stateKey) = 0;
  // Resets the per-press flags of a list's entries before it runs.
  virtual void clearActionFlags(Json* list) = 0;
  // Runs an action list for `element` (an element, or a page for page actions).
  virtual Task<void> runActions(Json* list, Json* element, bool refreshUi) = 0;

  // Navigation state that the runner routes actions and values with.
  std::string currentPageId;
  std::vector<std::string> openSubpageIds;
  std::vector<std::string> scrollingSubpageIds;
  std::vector<std::string> pageHistory;

  virtual Task<void> replayCachedLinkIdFeedback() = 0;
  virtual void requestPageStatesForPage(const std::string& pageId) = 0;
};

// A runner that only shows local feedback and runs no actions: what a shown
// project does before actions and the control link are wired in.
class LocalFeedbackRunner : public CanvasRunner {
 public:
  explicit LocalFeedbackRunner(std::function<void()> refresh) : _refresh(std::move(refresh)) {}
  Task<void> applyLocalFeedbackState(Json* element, std::string stateKey) override;
  void clearActionFlags(Json* list) override;
  Task<void> runActions(Json* list, Json* element, bool refreshUi) override;
  Task<void> replayCachedLinkIdFeedback() override;
  void requestPageStatesForPage(const std::string&) override {}

 private:
  std::function<void()> _refresh;
};

}  // namespace qen
