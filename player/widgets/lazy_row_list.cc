#include "widgets/lazy_row_list.h"

#include <algorithm>
#include <cmath>

namespace qen {

namespace {

// A page of rows above and below what is seen: scrolling by a wheel step or
// a short drag shows rows that already exist.
constexpr double kMarginPages = 0.5;

// Stands for rows that do not exist: only its height counts.
GtkWidget* spacer() { return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0); }

}  // namespace

LazyRowList::LazyRowList(MakeRow makeRow, KindOf kindOf) : _makeRow(std::move(makeRow)), _kindOf(std::move(kindOf)) {
  std::fill(std::begin(_heights), std::end(_heights), kGuessedHeight);
  _root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref_sink(_root);
  _top = spacer();
  _list = gtk_list_box_new();
  _bottom = spacer();
  gtk_box_pack_start(GTK_BOX(_root), _top, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(_root), _list, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(_root), _bottom, FALSE, FALSE, 0);
  _offsets.assign(1, 0.0);
  // Placed in the dialog (or moved): watch the scrolled window around it.
  g_signal_connect_swapped(_root, "hierarchy-changed", G_CALLBACK(+[](LazyRowList* self) {
                             self->_scheduleUpdate();
                           }),
                           this);
  // Moved within the scrolled content (something above grew): other rows are seen.
  g_signal_connect_swapped(_root, "size-allocate", G_CALLBACK(+[](LazyRowList* self) { self->_scheduleUpdate(); }),
                           this);
}

LazyRowList::~LazyRowList() {
  _updateSource.reset();
  _forgetScroller();
  g_signal_handlers_disconnect_by_data(_root, this);
  if (GtkWidget* parent = gtk_widget_get_parent(_root)) gtk_container_remove(GTK_CONTAINER(parent), _root);
  g_object_unref(_root);
}

void LazyRowList::reset(size_t count) {
  _dropRows();
  _count = count;
  _kinds.resize(count);
  for (size_t i = 0; i < count; ++i) _kinds[i] = static_cast<uint8_t>(std::min(_kindOf(i), kKinds - 1));
  _computeOffsets(0);
  _first = 0;
  _updateNowOrSoon();
}

void LazyRowList::rowChanged(size_t index) {
  if (index >= _count) return;
  const auto kind = static_cast<uint8_t>(std::min(_kindOf(index), kKinds - 1));
  if (kind != _kinds[index]) {
    _kinds[index] = kind;
    _computeOffsets(index);
  }
  if (index < _first || index >= _first + _rows.size()) {
    _sizeSpacers();
    return;
  }
  GtkWidget*& slot = _rows[index - _first];
  gtk_widget_destroy(slot);
  slot = _insertRow(index, static_cast<int>(index - _first));
  _sizeSpacers();
}

void LazyRowList::forEachRow(const std::function<void(size_t, GtkListBoxRow*)>& visit) const {
  for (size_t i = 0; i < _rows.size(); ++i) visit(_first + i, GTK_LIST_BOX_ROW(_rows[i]));
}

std::vector<GtkListBoxRow*> LazyRowList::rows() const {
  std::vector<GtkListBoxRow*> out;
  out.reserve(_rows.size());
  for (GtkWidget* row : _rows) out.push_back(GTK_LIST_BOX_ROW(row));
  return out;
}

// ---------------------------------------------------------------- the scrolled window around

void LazyRowList::_watchScroller() {
  GtkWidget* scroller = gtk_widget_get_ancestor(_root, GTK_TYPE_SCROLLED_WINDOW);
  GtkAdjustment* adjustment = scroller ? gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)) : nullptr;
  if (adjustment == _adjustment.get()) return;
  _forgetScroller();
  if (!adjustment) return;
  _adjustment = refObject(adjustment);
  // The scrolled window may move its position in the middle of a layout
  // (content that shrank): the rows change just after it, before the frame
  // is drawn.
  _valueChanged = g_signal_connect_swapped(adjustment, "value-changed",
                                           G_CALLBACK(+[](LazyRowList* self) { self->_scheduleUpdate(); }), this);
  _changed = g_signal_connect_swapped(adjustment, "changed",
                                      G_CALLBACK(+[](LazyRowList* self) { self->_scheduleUpdate(); }), this);
}

void LazyRowList::_forgetScroller() {
  if (!_adjustment) return;
  g_signal_handler_disconnect(_adjustment.get(), _valueChanged);
  g_signal_handler_disconnect(_adjustment.get(), _changed);
  _valueChanged = _changed = 0;
  _adjustment.reset();
}

// Later, never inside a layout pass: changing rows there would upset it.
// Before the next frame is laid out and drawn.
void LazyRowList::_scheduleUpdate() {
  if (_updateSource) return;
  _updateSource = SourceId(g_idle_add_full(
      G_PRIORITY_HIGH_IDLE + 10,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<LazyRowList*>(data);
        self->_updateSource.release();
        self->_update();
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

// The part of the list (its own coordinates) that the scrolled window shows.
bool LazyRowList::_visibleSpan(double& top, double& bottom) const {
  if (!_adjustment) return false;
  GtkWidget* scroller = gtk_widget_get_ancestor(_root, GTK_TYPE_SCROLLED_WINDOW);
  GtkWidget* content = scroller ? gtk_bin_get_child(GTK_BIN(scroller)) : nullptr;
  if (content && GTK_IS_VIEWPORT(content)) content = gtk_bin_get_child(GTK_BIN(content));
  if (!content || !gtk_widget_get_realized(_root)) return false;
  // Before its first layout the scrolled window shows nothing yet.
  const double page = gtk_adjustment_get_page_size(_adjustment.get());
  int x = 0, y = 0;
  if (!(page > 0) || !gtk_widget_translate_coordinates(_root, content, 0, 0, &x, &y)) return false;
  top = gtk_adjustment_get_value(_adjustment.get()) - y;
  bottom = top + page;
  return true;
}

// ---------------------------------------------------------------- rows

// A list not yet placed in its scrolled window (a tile before the dialog
// takes it) makes its rows on the next turn of the loop, when it is: only
// those that will be seen are made.
void LazyRowList::_updateNowOrSoon() {
  _watchScroller();
  if (_adjustment) {
    _update();
    return;
  }
  _sizeSpacers();
  _scheduleUpdate();
}

void LazyRowList::_update() {
  _watchScroller();
  double top = 0, bottom = kScreenful;
  if (!_visibleSpan(top, bottom)) {
    top = 0;
    bottom = kScreenful;
  }
  const double margin = (bottom - top) * kMarginPages;
  size_t first = _indexAt(top - margin);
  const size_t last = std::max(first, std::min(_count, _indexAt(bottom + margin) + 1));
  first = std::min(first, last);

  // Rows that went out of reach go; those that came into it are made.
  if (last <= _first || first >= _first + _rows.size()) {
    _dropRows();
    _first = first;
  }
  while (!_rows.empty() && _first + _rows.size() > last) {
    gtk_widget_destroy(_rows.back());
    _rows.pop_back();
  }
  while (!_rows.empty() && _first < first) {
    gtk_widget_destroy(_rows.front());
    _rows.erase(_rows.begin());
    ++_first;
  }
  if (_rows.empty()) _first = first;
  while (_first + _rows.size() < last) _rows.push_back(_insertRow(_first + _rows.size(), -1));
  while (_first > first) {
    --_first;
    _rows.insert(_rows.begin(), _insertRow(_first, 0));
  }
  _sizeSpacers();
}

// Makes row `index` and puts it at `position` of the list (-1: at the end).
GtkWidget* LazyRowList::_insertRow(size_t index, int position) {
  GtkWidget* row = _makeRow(index);
  ++_rowsBuilt;
  gtk_widget_show_all(row);
  gtk_list_box_insert(GTK_LIST_BOX(_list), row, position);
  _learnHeight(index, row);
  return row;
}

// The first row of a kind tells the height of all of its kind; it is
// measured inside the list, where the list's style applies to it.
void LazyRowList::_learnHeight(size_t index, GtkWidget* row) {
  const uint8_t kind = _kinds[index];
  if (_measured[kind]) return;
  int natural = 0;
  gtk_widget_get_preferred_height(row, nullptr, &natural);
  if (natural <= 0) return;
  _measured[kind] = true;
  if (_heights[kind] == natural) return;
  _heights[kind] = natural;
  _computeOffsets(0);
}

void LazyRowList::_computeOffsets(size_t from) {
  _offsets.resize(_count + 1);
  from = std::min(from, _count);
  for (size_t i = from; i < _count; ++i) _offsets[i + 1] = _offsets[i] + _heights[_kinds[i]];
}

// The row at `y` (list coordinates); the count past the end.
size_t LazyRowList::_indexAt(double y) const {
  if (y <= 0) return 0;
  auto it = std::upper_bound(_offsets.begin(), _offsets.end(), y);
  const size_t after = static_cast<size_t>(it - _offsets.begin());
  return after == 0 ? 0 : std::min(after - 1, _count);
}

void LazyRowList::_sizeSpacers() {
  const double above = _offsets[std::min(_first, _count)];
  const double below = _offsets[_count] - _offsets[std::min(_first + _rows.size(), _count)];
  gtk_widget_set_size_request(_top, -1, static_cast<int>(std::lround(above)));
  gtk_widget_set_size_request(_bottom, -1, static_cast<int>(std::lround(below)));
}

void LazyRowList::_dropRows() {
  for (GtkWidget* row : _rows) gtk_widget_destroy(row);
  _rows.clear();
}

}  // namespace qen
