// The image: the input, read through zlib, its form told by its first bytes
// and decoded by that form's own library.
#ifndef IMGSPILL_IMAGE_H
#define IMGSPILL_IMAGE_H

#include "status.h"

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
