// The image: the input, read through zlib, its form told by its first bytes
// and decoded by that form's own library.
#ifndef IMGSPILL_IMAGE_H
#define IMGSPILL_IMAGE_H

#include <cstddef>

// Exit status of an input that cannot be opened (a parent sees 253).
constexpr int status_input_open_failed = -3;
// Exit status of an input in a form that is not decoded here, or that holds
// an archive rather than a disk image (a parent sees 251).
constexpr int status_not_an_image = -5;
// Exit status of an input cut short, or whose close failed (247).
constexpr int status_input_close_failed = -9;

// How many first bytes tell every form apart.
constexpr size_t image_head_size = 16;

// Whether head, the first length bytes of a file, begin a compressed image
// of a form that is decoded here.
bool image_is_compressed(const unsigned char *head, size_t length);

// Opens the input and tells its form. An input that cannot be opened, or
// whose form is not decoded, ends the process with its message and status.
void image_open(const char *program, const char *path);

// Puts the next bytes of the decoded image into buffer: all size of them,
// unless the image ends first. Returns their count, 0 once the image has
// ended (or was cut short: image_close tells), or -1 where the input cannot
// be read or its data are corrupt (image_error tells). An image that holds
// an archive ends the process at the first read, before anything is written.
int image_read(unsigned char *buffer, unsigned size);

// What made image_read fail: a text that begins with the input's path.
const char *image_error();

// Closes the input. Returns nullptr, or the message that says why the
// image did not end well: it was cut short, or its close failed.
const char *image_close();

#endif
