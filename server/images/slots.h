#pragma once

// `picture_slots`: the one process-wide bound on picture work (avatar
// downloads, avatar checks, uploaded images). A permit is held only while a
// picture is fetched or prepared, never during a database transaction;
// waiting for one has no time limit.

#include <exception>
#include <semaphore>
#include <type_traits>

#include "server/api/error.h"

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

// Runs picture work under one permit; work that throws is 500 "worker
// panicked: {}" like any failed blocking job.
template <class F>
auto with_picture_slot(F&& work) -> std::invoke_result_t<F&> {
  PictureSlot slot;
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(api::from_join_error(e.what()));
  }
}

}  // namespace trov::images
