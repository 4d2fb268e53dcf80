/*
 * Keeps a short list of the uploads handed on lately and refuses a claim whose path and stat data
 * match an entry. The list has no lock, so calls must not overlap.
 */
#include "services/upload_hand_off.h"

#include <glib.h>
#include <sys/stat.h>

#include <deque>

namespace qen {

namespace {

struct Record {
  std::string path;
  dev_t device;
  ino_t inode;
  off_t size;
  long long modifiedNs;
  gint64 handedAtUs;
};

std::deque<Record>& records() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* list = new std::deque<Record>();
  return *list;
}

}  // namespace

bool UploadHandOff::claim(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // nothing to compare: let the opener report it
  gint64 now = g_get_monotonic_time();
  long long modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // Records are appended in time order, so the expired ones are at the front. A refused claim does
  // not renew its record.
  auto& list = records();
  while (!list.empty() && now - list.front().handedAtUs > repeatWindowMs * 1000) list.pop_front();
  for (const auto& r : list) {
    if (r.path == path && r.device == st.st_dev && r.inode == st.st_ino && r.size == st.st_size &&
        r.modifiedNs == modified)
      return false;
  }
  if (list.size() >= maxRecords) list.pop_front();
  list.push_back({path, st.st_dev, st.st_ino, st.st_size, modified, now});
  return true;
}

void UploadHandOff::reset() { records().clear(); }

}  // namespace qen
