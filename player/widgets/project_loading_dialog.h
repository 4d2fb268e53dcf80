#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"
#include "widgets/navigator.h"

namespace qen {

// The view that covers the window while a project loads: title, status
// line, progress bar and percentage on black. The user cannot close it.
class LoadingView {
 public:
  LoadingView();
  ~LoadingView();
  LoadingView(const LoadingView&) = delete;
  LoadingView& operator=(const LoadingView&) = delete;

  GtkWidget* widget() const { return _root; }

  // The fraction is clamped to 0..1; a key, when given, becomes the status.
  void progress(double fraction, const std::optional<std::string>& key);

  double value() const { return _value; }
  std::string status() const;
  std::string percentText() const;
  bool barIndeterminate() const { return _pulse.operator bool(); }
  double barFraction() const;

 private:
  static gboolean _onPulse(gpointer self);
  void _show();

  GtkWidget* _root;
  GtkWidget* _status;
  GtkWidget* _bar;
  GtkWidget* _percent;
  double _value = 0.0;
  SourceId _pulse;
};

// Runs a project load under the loading view.
class ProjectLoadingDialog {
 public:
  using Progress = std::function<void(double fraction, std::optional<std::string> key)>;

  // Shows the view as a route of `navigator` and gives its handles.
  struct Shown {
    std::shared_ptr<LoadingView> view;
    Navigator::RouteId route;
  };
  static Shown show(Navigator& navigator);
  // A progress function for the view that does nothing once the view is gone.
  static Progress progressOf(const std::shared_ptr<LoadingView>& view);

  // Shows the view, runs `task` with a progress function, then, while the
  // view still covers the window, awaits `completion` with the result (so
  // whatever comes next can be ready before the view goes), closes the view
  // and returns the result. A failure of either passes on unchanged and
  // leaves the view for the caller's next step to replace.
  template <class T>
  static Task<T> run(Navigator& navigator, std::function<Task<T>(Progress)> task,
                     std::function<Task<void>(T&)> completion) {
    Shown shown = show(navigator);
    auto working = task(progressOf(shown.view));
    T result = co_await std::move(working);
    if (completion) {
      auto completing = completion(result);
      co_await std::move(completing);
    }
    navigator.remove(shown.route);
    co_return result;
  }
};

}  // namespace qen
