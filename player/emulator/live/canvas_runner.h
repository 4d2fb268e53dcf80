#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/task.h"

namespace qen {

struct RunCompletion;

// What the canvas, page navigation and the slider overlays need from the
// project's action runner.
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
  // Runs the list as the last step of another run, which hands its
  // completion on: the list's run finishes it. False when that cannot be
  // done (nothing to run): the caller then finishes on its own.
  virtual bool continueWithActions(Json* list, Json* element, bool refreshUi,
                                   std::shared_ptr<RunCompletion> completion) {
    return false;
  }

  // Navigation state that the runner routes actions and values with.
  std::string currentPageId;
  std::vector<std::string> openSubpageIds;
  std::vector<std::string> scrollingSubpageIds;
  std::vector<std::string> pageHistory;

  virtual Task<void> replayCachedLinkIdFeedback() = 0;
  virtual void requestPageStatesForPage(const std::string& pageId) = 0;

  // Sliders being dragged: a drag drops the value the slider holds back from
  // the control link, and runs the slider's press list for its stepped
  // position (when that changed since the last run, or always with `force`).
  virtual void cancelSliderFbDelay(const Json& slider) {}
  virtual Task<void> fireSliderLinkIdActions(Json* slider, bool force);

  // While the runner asks for a refresh after control-link values that
  // changed nothing but these elements' own objects: those elements (the
  // canvas may then build only their nodes again). Null at any other time:
  // anything of the document may have changed.
  const std::vector<const Json*>* elementsAloneChanged() const { return _elementsAloneChanged; }

 protected:
  const std::vector<const Json*>* _elementsAloneChanged = nullptr;
};

}  // namespace qen
