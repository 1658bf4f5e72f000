/*
 * Builds the shared semaphore on first use, with all permits free.
 */
#include "server/images/slots.h"

namespace trov::images {

std::counting_semaphore<kPictureSlots>& picture_slots() {
  static std::counting_semaphore<kPictureSlots> slots(kPictureSlots);
  return slots;
}

}  // namespace trov::images
