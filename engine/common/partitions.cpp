/*
 * Implements the lock walks over a store's sixteen partition lock words, for the mask guards and
 * for the all-sixteen reader and writer forms. Every form takes its words in ascending partition
 * order, so threads taking overlapping sets cannot deadlock. A counted writer release raises a
 * partition's counter while still holding its word, then unlocks it. The try forms give back
 * whatever they took before answering false.
 */
#include "engine/common/partitions.h"

namespace vk {

void PartitionMaskGuard::lock(PartitionLocks& locks, std::uint64_t mask) noexcept {
  mask &= all_partitions_mask;
  // `rest &= rest - 1` clears the lowest set bit, so mask 0b1010 visits partition 1 and then
  // partition 3.
  for (std::uint64_t rest = mask; rest != 0; rest &= rest - 1) {
    write_lock(partition_lock_word(locks, static_cast<unsigned>(lowest_set_bit(rest).index)));
  }
  locks_ = &locks;
  mask_ = mask;
}

void PartitionMaskGuard::release() noexcept {
  if (locks_ == nullptr) return;
  for (std::uint64_t rest = mask_; rest != 0; rest &= rest - 1) {
    const unsigned p = static_cast<unsigned>(lowest_set_bit(rest).index);
    // The counter is raised before the unlock, so a cursor that already sees the change cannot
    // read the old counter.
    if (((unchanged_ >> p) & 1) == 0) bump_write_counter(*locks_, p);
    write_unlock(partition_lock_word(*locks_, p));
  }
  locks_ = nullptr;
  mask_ = 0;
  unchanged_ = 0;
}

PartitionMaskReadGuard::PartitionMaskReadGuard(PartitionLocks& locks, std::uint64_t mask) noexcept
    : locks_(&locks), mask_(mask & all_partitions_mask) {
  for (std::uint64_t rest = mask_; rest != 0; rest &= rest - 1) {
    read_lock(partition_lock_word(locks, static_cast<unsigned>(lowest_set_bit(rest).index)));
  }
}

void PartitionMaskReadGuard::release() noexcept {
  if (locks_ == nullptr) return;
  // Walks down from 15, skipping partitions outside the mask, which reverses the ascending take.
  for (unsigned p = partition_count; p-- > 0;) {
    if ((mask_ >> p) & 1) read_unlock(partition_lock_word(*locks_, p));
  }
  locks_ = nullptr;
  mask_ = 0;
}

void read_lock_all_partitions(PartitionLocks& locks) noexcept {
  for (unsigned p = 0; p < partition_count; ++p) read_lock(partition_lock_word(locks, p));
}

void read_unlock_all_partitions(PartitionLocks& locks) noexcept {
  for (unsigned p = partition_count; p-- > 0;) read_unlock(partition_lock_word(locks, p));
}

bool try_read_lock_all_partitions(PartitionLocks& locks) noexcept {
  for (unsigned p = 0; p < partition_count; ++p) {
    if (try_read_lock(partition_lock_word(locks, p))) continue;
    while (p-- > 0) read_unlock(partition_lock_word(locks, p));
    return false;
  }
  return true;
}

void write_lock_all_partitions(PartitionLocks& locks) noexcept {
  for (unsigned p = 0; p < partition_count; ++p) write_lock(partition_lock_word(locks, p));
}

void write_unlock_all_partitions(PartitionLocks& locks) noexcept {
  for (unsigned p = partition_count; p-- > 0;) write_unlock(partition_lock_word(locks, p));
}

void write_unlock_all_partitions_counted(PartitionLocks& locks) noexcept {
  for (unsigned p = partition_count; p-- > 0;) {
    bump_write_counter(locks, p);
    write_unlock(partition_lock_word(locks, p));
  }
}

bool try_write_lock_all_partitions(PartitionLocks& locks) noexcept {
  for (unsigned p = 0; p < partition_count; ++p) {
    if (try_write_lock(partition_lock_word(locks, p))) continue;
    while (p-- > 0) write_unlock(partition_lock_word(locks, p));
    return false;
  }
  return true;
}

}  // namespace vk
