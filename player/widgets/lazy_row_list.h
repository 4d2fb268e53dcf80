#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/glib_ptr.h"

namespace qen {

// A list of rows of which only those near the visible part of the scrolled
// window around it exist as widgets; spacers above and below stand for the
// others. A list of ten thousand entries then costs what its few dozen
// visible rows cost, when it opens, when it scrolls and when one row
// changes.
//
// Rows are GtkListBoxRows made on demand from their index. Every row of one
// kind (a small number: a row with a subtitle, one without) has the height
// that the first row of its kind was measured at. Without a scrolled window
// around it, the rows of the first screenful exist.
class LazyRowList {
 public:
  using MakeRow = std::function<GtkWidget*(size_t index)>;
  using KindOf = std::function<unsigned(size_t index)>;
  static constexpr unsigned kKinds = 4;

  LazyRowList(MakeRow makeRow, KindOf kindOf);
  ~LazyRowList();
  LazyRowList(const LazyRowList&) = delete;
  LazyRowList& operator=(const LazyRowList&) = delete;

  GtkWidget* widget() const { return _root; }
  GtkListBox* listBox() const { return GTK_LIST_BOX(_list); }

  // `count` rows, all made anew (those near the visible part; for a list
  // not yet inside a scrolled window, on the next turn of the main loop).
  void reset(size_t count);
  // Row `index` is made anew if it exists; its kind may have changed.
  void rowChanged(size_t index);
  size_t count() const { return _count; }

  // The rows that exist, in order, with their index.
  void forEachRow(const std::function<void(size_t index, GtkListBoxRow* row)>& visit) const;
  std::vector<GtkListBoxRow*> rows() const;
  // Rows made since the list was created.
  uint64_t rowsBuilt() const { return _rowsBuilt; }

 private:
  static constexpr double kGuessedHeight = 40;
  static constexpr double kScreenful = 600;

  void _watchScroller();
  void _forgetScroller();
  void _scheduleUpdate();
  void _updateNowOrSoon();
  // Makes the rows near the visible part exist, and only those.
  void _update();
  bool _visibleSpan(double& top, double& bottom) const;
  void _computeOffsets(size_t from);
  size_t _indexAt(double y) const;
  GtkWidget* _insertRow(size_t index, int position);
  void _learnHeight(size_t index, GtkWidget* row);
  void _sizeSpacers();
  void _dropRows();

  MakeRow _makeRow;
  KindOf _kindOf;
  GtkWidget* _root;
  GtkWidget* _top;
  GtkWidget* _list;
  GtkWidget* _bottom;

  size_t _count = 0;
  std::vector<uint8_t> _kinds;
  std::vector<double> _offsets;  // _offsets[i]: where row i starts; one more for the end
  double _heights[kKinds];
  bool _measured[kKinds] = {};
  // The rows that exist: [_first, _first + _rows.size()).
  size_t _first = 0;
  std::vector<GtkWidget*> _rows;
  uint64_t _rowsBuilt = 0;

  GObjectPtr<GtkAdjustment> _adjustment;  // of the scrolled window around, while watched
  gulong _valueChanged = 0, _changed = 0;
  SourceId _updateSource;
};

}  // namespace qen
