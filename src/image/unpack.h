// zip, 7z and tar archives, read through libarchive: the reader of the one
// entry that is the image.
#ifndef IMGSPILL_IMAGE_UNPACK_H
#define IMGSPILL_IMAGE_UNPACK_H

#include <cstddef>

#include "reader.h"

// Opens the archive and finds its image. The archive's bytes come from
// below, which begins with head; size is the input's where the archive is
// the input itself and a regular file (its entries are then listed first,
// and the byte source seeks), and -1 otherwise. An archive that holds no
// image, or several, or a part of one that cannot be read here, ends the
// process with its message and status.
void archive_start(const Form *archive, const char *path, const char *target,
    long long size, Read below, const unsigned char *head, size_t head_length);
// Fills buffer with the image's next bytes, as a decoder's read does. An
// archive found unfit on the way (a second image, a compressed one) ends
// the process before the chunk in hand is written.
Filled archive_read(unsigned char *buffer, size_t size);
void archive_end();

#endif
