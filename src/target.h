// The target: opened for synchronous writing in place, claimed where it is a
// block device, and refused where writing it would lose data or miss the
// card.
#ifndef IMGSPILL_TARGET_H
#define IMGSPILL_TARGET_H

// Exit status of a target that cannot be opened or is refused (a parent
// sees 252).
constexpr int status_target_open_failed = -4;

// Opens target_path for writing and returns its descriptor, or ends the
// process with status_target_open_failed. Nothing is read from input_path,
// which is only compared with the target.
int open_target(const char *target_path, const char *input_path);

#endif
