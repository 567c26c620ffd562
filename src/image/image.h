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

// How many first bytes tell every form apart but tar, which takes a
// header's 512.
constexpr size_t image_head_size = 16;
constexpr size_t tar_header_size = 512;

// What head, the first length bytes of a file, begin, of every form the
// tool knows (decoded, read as an archive, or refused), as named in
// messages ("an xz image", "lz4 data", "a zip archive"), or nullptr.
const char *image_form_named(const unsigned char *head, size_t length);

// Opens the input and tells its form. An input that cannot be opened, or
// whose form is not decoded, ends the process with its message and status;
// so does an archive that can be listed and holds no image or several
// (target is named in the message that says how to write one of them).
void image_open(const char *program, const char *path, const char *target);

// Puts the next bytes of the decoded image into buffer: all size of them,
// unless the image ends first. Returns their count, 0 once the image has
// ended (or was cut short: image_close tells), or -1 where the input cannot
// be read or its data are corrupt (image_error tells). Where the image is
// an archive's entry, an archive found unfit on the way (a second image, a
// compressed one) ends the process before its bytes are written.
int image_read(unsigned char *buffer, unsigned size);

// What made image_read fail: a text that begins with the input's path.
const char *image_error();

// Closes the input. Returns nullptr, or the message that says why the
// image did not end well: it was cut short, or its close failed.
const char *image_close();

#endif
