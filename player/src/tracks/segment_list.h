// An immutable, shared list of media segments. Copies of a representation
// share one list; replacing a copy's list (`rep.segments = {}`) never touches
// the list of the record it was copied from.
#pragma once

#include <memory>
#include <vector>

#include "tracks/segment.h"

namespace player::tracks {

class SegmentList {
 public:
  SegmentList() = default;
  explicit SegmentList(std::vector<Segment> segments)
      : list_(std::make_shared<const std::vector<Segment>>(std::move(segments))) {}

  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Segment& operator[](size_t i) const { return (*list_)[i]; }
  const Segment& front() const { return list_->front(); }
  const Segment& back() const { return list_->back(); }
  std::vector<Segment>::const_iterator begin() const { return list_ ? list_->begin() : empty_vec().begin(); }
  std::vector<Segment>::const_iterator end() const { return list_ ? list_->end() : empty_vec().end(); }
  const std::vector<Segment>& vec() const { return list_ ? *list_ : empty_vec(); }

  friend bool operator==(const SegmentList& a, const SegmentList& b) { return a.vec() == b.vec(); }

 private:
  static const std::vector<Segment>& empty_vec() {
    static const std::vector<Segment> e;
    return e;
  }
  std::shared_ptr<const std::vector<Segment>> list_;
};

}  // namespace player::tracks
