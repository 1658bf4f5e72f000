#pragma once

// `picture_slots`: the one process-wide bound on picture work (avatar
// downloads, avatar checks, uploaded images). A permit is held only while a
// picture is fetched or prepared, never during a database transaction;
// waiting for one has no time limit.

#include <semaphore>

namespace trov::images {

inline constexpr int kPictureSlots = 3;

std::counting_semaphore<kPictureSlots>& picture_slots();

// One permit, taken on construction and given back on destruction.
class PictureSlot {
 public:
  PictureSlot() { picture_slots().acquire(); }
  ~PictureSlot() { picture_slots().release(); }
  PictureSlot(const PictureSlot&) = delete;
  PictureSlot& operator=(const PictureSlot&) = delete;
};

}  // namespace trov::images
