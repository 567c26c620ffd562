// The exit statuses of the image's failures. They are passed negative to
// exit(); a parent sees the low eight bits, given in the comments.
#ifndef IMGSPILL_IMAGE_STATUS_H
#define IMGSPILL_IMAGE_STATUS_H

// An input that cannot be opened (253).
constexpr int status_input_open_failed = -3;
// An input in a form that is not decoded here, or that holds an archive
// rather than a disk image (251).
constexpr int status_not_an_image = -5;
// An input cut short, or whose close failed (247).
constexpr int status_input_close_failed = -9;

#endif
